// What the session's decoder thread does with each access unit it pops. The decoder proper
// plugs in here; until then the session keeps a stage that releases every unit.
#pragma once

#include <string>

#include "core/access_unit.h"

namespace velmo::windows {

class DecodeStage {
public:
    virtual ~DecodeStage() = default;
    // UI thread, once, from the session's initialize (after Winsock has started). False with
    // the text that initialize reports.
    virtual bool initialize(std::string& error) {
        error.clear();
        return true;
    }
    // Decoder thread, first. False ends the thread; the stage has reported why.
    virtual bool thread_begin() { return true; }
    // Decoder thread, for each unit in queue order; the unit is the stage's to keep or drop.
    virtual void consume(core::AccessUnit unit) = 0;
    // Decoder thread, last (only after a successful thread_begin).
    virtual void thread_end() {}
    // UI thread, from stop, after the decoder thread has been joined.
    virtual void shutdown() {}
};

// Releases every unit: nothing counts as decoded or presented.
class ReleasingDecodeStage : public DecodeStage {
public:
    void consume(core::AccessUnit) override {}
};

}  // namespace velmo::windows
