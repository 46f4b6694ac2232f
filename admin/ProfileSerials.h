// admin/ProfileSerials.h
//
// CProfileSerialSeries: the serial-number series kept where the operator keeps them, in
// the application profile's section "SerialNo", for the store (store/SerialNo.h). An
// update holds the profile's lock file (the profile's name with ".lock"), reads the entry
// afresh under it and rewrites it durably, so several processes drawing from one profile
// never share a number.
#pragma once

#include "store/SerialNo.h"

class CProfileSerialSeries : public CSerialSeries {
public:
    bool Update(const std::string& strKey,
                const std::function<bool(const std::string& strOld, std::string& strNew)>& fnNext) override;
};
