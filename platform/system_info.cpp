// Facts about the machine: its name.
//
// Invariant: names come from the host's own configuration (hostname and NIS
// domain), never from a network lookup, so asking cannot hang.
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/win32_console.h"

// Splits the configured host name at its first dot into short name and domain, taking the NIS
// domain when there is no dot, then picks or joins the parts the format asks for. The result is
// complete before the buffer is checked, so a short or null buffer stays unwritten.
ZYL_PLATFORM_API BOOL GetComputerNameExA(COMPUTER_NAME_FORMAT format, LPSTR buffer, LPDWORD size) {
  if (size == nullptr) return platform_fail(ERROR_INVALID_PARAMETER);
  // The last byte is never offered to gethostname, so a truncated name still ends in zero.
  char host[256] = {0};
  if (gethostname(host, sizeof host - 1) != 0) return platform_fail_errno(errno);
  std::string name = host, domain;
  size_t dot = name.find('.');
  if (dot != std::string::npos) {
    domain = name.substr(dot + 1);
    name.resize(dot);
  } else {
    char nis[256] = {0};
    if (getdomainname(nis, sizeof nis - 1) == 0 && nis[0] != 0 && std::strcmp(nis, "(none)") != 0) domain = nis;
  }
  std::string result;
  switch (format) {
    case ComputerNameNetBIOS:
    case ComputerNamePhysicalNetBIOS:
      result = name.substr(0, 15);
      for (char& c : result) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      break;
    case ComputerNameDnsHostname:
    case ComputerNamePhysicalDnsHostname: result = name; break;
    case ComputerNameDnsDomain:
    case ComputerNamePhysicalDnsDomain: result = domain; break;
    case ComputerNameDnsFullyQualified:
    case ComputerNamePhysicalDnsFullyQualified: result = domain.empty() ? name : name + "." + domain; break;
    default: return platform_fail(ERROR_INVALID_PARAMETER);
  }
  // On failure the size includes the terminator, on success it does not: "build" asks for 6 and
  // then reports 5.
  if (buffer == nullptr || result.size() + 1 > *size) {
    *size = static_cast<DWORD>(result.size() + 1);
    return platform_fail(ERROR_MORE_DATA);
  }
  std::memcpy(buffer, result.c_str(), result.size() + 1);
  *size = static_cast<DWORD>(result.size());
  return TRUE;
}
