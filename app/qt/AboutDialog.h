// app/qt/AboutDialog.h
//
// CAboutDialog: the About box (Help, About Pelorin...), laid out from its template
// (res/AboutDialog.ui): the icon, the program name with its version, and OK.
#pragma once

#include <QDialog>
#include <memory>

namespace Ui { class AboutDialog; }

class CAboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDialog(QWidget* pParent = nullptr);
    ~CAboutDialog() override;

private:
    std::unique_ptr<Ui::AboutDialog> m_pUi;
};
