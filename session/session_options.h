// What the receiver session needs to reach the phone: the loopback and device ports, whether it
// runs the USB tunnel itself and with which tools, and which iPhone. The app fills it from the
// command line.
#pragma once

#include <cstdint>
#include <string>

namespace velmo::session {

struct SessionOptions {
    std::uint16_t local_port = 57321;
    std::uint16_t device_port = 57321;
    bool use_iproxy = true;
    std::u16string iproxy_path = u"iproxy.exe";          // made absolute by the parser
    std::u16string idevice_id_path = u"idevice_id.exe";  // made absolute by the parser
    std::u16string udid;                                 // empty: first attached device
};

}  // namespace velmo::session
