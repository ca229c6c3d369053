// Trusting and securing ProgramData\Velmo: the descriptor everything there carries, the checks
// before a folder that is there already is adopted, and the reset of what lies below it.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "diagnostics/structured_log.h"
#include "diagnostics/unique_handle.h"
#include "install/install_rules.h"

namespace velmo::windows {

// The security calls on the install folder, each through a handle. Tests record them: Wine keeps
// no owner or DACL for a file (every one reads as the same user's).
class FolderSecurity {
public:
    virtual ~FolderSecurity() = default;
    // SYSTEM or Administrators own it.
    virtual bool owner_trusted(HANDLE object) = 0;
    // Owner and protected DACL (ProgramData\Velmo itself); a Win32 error.
    virtual DWORD set_protected(HANDLE object, PSID owner, PACL dacl) = 0;
    // Owner and the inherited entries alone (everything below); a Win32 error.
    virtual DWORD set_inherited(HANDLE object, PSID owner) = 0;
    // Who owns the object and what its DACL allows whom; false when it cannot be read.
    virtual bool read_security(HANDLE object, install::ObjectSecurity& security) = 0;
    // Renames the install folder (the name itself, never a link's target) aside; a Win32 error.
    // Here too, because Wine renames a folder that someone holds open, which Windows refuses.
    virtual DWORD move_aside(const std::wstring& from, const std::wstring& to) = 0;
};
// GetSecurityInfo and SetSecurityInfo.
FolderSecurity& platform_folder_security();
// Who owns what a descriptor describes and what its DACL allows whom (read_security's reading);
// false when it cannot be read.
bool object_security(PSECURITY_DESCRIPTOR descriptor, install::ObjectSecurity& security);

// Owner Administrators and the protected DACL of install::install_folder_access(), inherited by
// everything below, for creating a folder with it or setting it on one.
class ProtectedDescriptor {
public:
    ProtectedDescriptor() = default;
    ProtectedDescriptor(const ProtectedDescriptor&) = delete;
    ProtectedDescriptor& operator=(const ProtectedDescriptor&) = delete;
    // False with the Win32 text of what failed.
    bool build(std::string& cause);
    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
    PSID owner() { return owner_.data(); }
    PACL dacl() const { return dacl_; }

private:
    std::vector<std::vector<BYTE>> sids_;
    std::vector<BYTE> owner_;
    UniqueLocalMemory<> dacl_memory_;
    PACL dacl_ = nullptr;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

// ProgramData\Velmo and everything below: owner Administrators, a protected DACL giving SYSTEM
// and Administrators full control and LocalService and Users read and execute, so that no
// standard user can swap a DLL that the elevated helper and Frame Server load. A missing folder
// is created with that descriptor. One that is there is adopted only when SYSTEM or
// Administrators own it (read through its handle); anything else there (a folder any user may
// have made first, a link, a file) is renamed aside, logged, and the folder made anew. Below an
// adopted folder, whatever SYSTEM or Administrators do not own, and any file with a second hard
// link (its security is another name's too), is renamed aside, never reset or entered; the rest
// is reset to the inherited entries. Every change is made through a handle that refuses links.
// When what is there cannot be set aside (a user holds it open), a folder of its own is made
// beside it exclusively, "Velmo-<random>", install_root is moved into it, and the caller records
// it (see probe_registration).
bool secure_install_folder(std::wstring& install_root, StructuredLog& log, FolderSecurity& security,
                           std::string& error);

}  // namespace velmo::windows
