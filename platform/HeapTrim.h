// platform/HeapTrim.h
//
// CHeapTrim: gives the heap's free pages back to the system after a crowd has gone.
// glibc's malloc keeps what thousands of closed sessions freed inside its arenas: it
// returns only the top of the heap, and one block still in use above the freed ones
// holds all of them (19,000 closed TLS handshakes left over 800 MB resident, with half a
// megabyte in use). malloc_trim(0) gives back every free page inside the arenas too.
// A check every kCheckMs on the loop (a one-shot of the reactor) trims when at least
// kMinFreeBytes lie free and the free bytes or the resident size have grown by that
// much since the last trim, so that a heap that is merely big is not trimmed again and
// again. A steady load reuses its free memory and is not trimmed at all.
#pragma once

#include <cstddef>

class CHeapTrim {
public:
    static constexpr unsigned kCheckMs = 10000;
    static constexpr size_t kMinFreeBytes = 16u << 20;

    // Arms the periodic check on the reactor; Stop cancels it (before the reactor goes:
    // the destructor does not, so that an object with static storage may outlive it).
    void Start();
    void Stop();
    // One check, at once: true when it trimmed.
    bool CheckNow();

private:
    unsigned m_nTimer = 0;
    size_t m_nFreeAtTrim = 0;
    size_t m_nResidentAtTrim = 0;
};
