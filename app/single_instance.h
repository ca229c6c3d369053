// One receiver per user session: a second normal launch brings the running window to the front
// and exits, so that two receivers never fight over the tunnel's port, the frame pipe and the
// log. The one-shot modes are exempt (the running receiver starts them itself).
#pragma once

#include <windows.h>

#include "diagnostics/unique_handle.h"

namespace velmo::windows {

// The guard: a mutex in the session's namespace named with the user's SID, which only that
// user may open. A process that dies gives it up with its handles. Beside it the first receiver
// leaves its process id and main window, so that a second launch brings that window forward and
// no other of the same class.
class InstanceGuard {
public:
    InstanceGuard();
    // False when another receiver of this user holds the guard. A guard someone else made first
    // (not owned by this user, or made below medium integrity) does not count: it cannot hold
    // this user's receiver back.
    bool first() const { return first_; }
    // The first receiver's main window, once it exists.
    void publish_window(HWND window);

private:
    UniqueHandle mutex_;
    UniqueHandle window_record_;
    bool first_ = true;
};

// The running receiver's main window (the one its guard names) restored and brought to the
// front, waiting a few seconds for it while that receiver starts; one "second_instance_activated"
// record. The exit code.
int activate_running_instance();

}  // namespace velmo::windows
