// Windows: whether a directory is private to the current user, read from
// its access list. Shared by the tests and the fake tool, which use no
// library of the project for it.
#pragma once

#include <windows.h>
#include <aclapi.h>

#include <string>
#include <vector>

namespace windows_security {

inline std::vector<unsigned char> current_user() {
  HANDLE token = nullptr;
  std::vector<unsigned char> user;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token) == 0) return user;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  user.resize(size);
  if (::GetTokenInformation(token, TokenUser, user.data(), size, &size) == 0) user.clear();
  ::CloseHandle(token);
  return user;
}

// Empty when `path` grants the current user full access and no one else
// anything, inherits nothing from above and passes its entry on to all
// below; otherwise what is wrong.
inline std::string privacy_fault(const std::wstring& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
    return "its access list cannot be read";
  }
  std::string fault;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  const std::vector<unsigned char> user = current_user();
  void* ace = nullptr;
  if (::GetSecurityDescriptorControl(descriptor, &control, &revision) == 0 || (control & SE_DACL_PROTECTED) == 0) {
    fault = "it inherits entries from its parent";
  } else if (dacl == nullptr || dacl->AceCount != 1 || ::GetAce(dacl, 0, &ace) == 0) {
    fault = "its access list does not hold exactly one entry";
  } else {
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
      fault = "its entry does not allow";
    } else if (user.empty() || ::EqualSid(sid, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid) == 0) {
      fault = "its entry is not for the current user";
    } else if ((allowed->Mask & FILE_ALL_ACCESS) != FILE_ALL_ACCESS) {
      fault = "its entry does not grant full access";
    } else if ((allowed->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) !=
               (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) {
      fault = "its entry is not passed on to what lies below";
    }
  }
  ::LocalFree(descriptor);
  return fault;
}

// Whether this system keeps a directory's access list as it was given. Wine
// does not: it maps the list onto Unix mode bits and reads back one it makes
// up from them. Tried on a scratch directory in `parent`.
inline bool keeps_access_lists(const std::wstring& parent) {
  const std::vector<unsigned char> user = current_user();
  if (user.empty()) return false;
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
  std::vector<unsigned char> acl_storage(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid));
  auto* acl = reinterpret_cast<PACL>(acl_storage.data());
  SECURITY_DESCRIPTOR descriptor{};
  ::InitializeAcl(acl, static_cast<DWORD>(acl_storage.size()), ACL_REVISION);
  ::AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS, sid);
  ::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  ::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE);
  ::SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
  const std::wstring scratch = parent + L"\\acl-check-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                               std::to_wstring(::GetTickCount64());
  if (::CreateDirectoryW(scratch.c_str(), &attributes) == 0) return false;
  const bool kept = privacy_fault(scratch).empty();
  ::RemoveDirectoryW(scratch.c_str());
  return kept;
}

}  // namespace windows_security
