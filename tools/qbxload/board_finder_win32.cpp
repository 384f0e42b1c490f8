#include <windows.h>
#include <initguid.h>
#include <devguid.h>
#include <setupapi.h>
#include <cfgmgr32.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "tools/qbxload/board_finder.h"

namespace qbxload {
namespace {

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::string property(HDEVINFO set, SP_DEVINFO_DATA& dev, DWORD which) {
  char buf[1024] = {};
  DWORD type = 0;
  if (!::SetupDiGetDeviceRegistryPropertyA(set, &dev, which, &type, reinterpret_cast<BYTE*>(buf), sizeof buf - 2,
                                           nullptr))
    return {};
  return std::string(buf);  // the first string of a multi-string
}

std::string instance_id(DEVINST inst) {
  char buf[MAX_DEVICE_ID_LEN + 1] = {};
  if (::CM_Get_Device_IDA(inst, buf, sizeof buf, 0) != CR_SUCCESS) return {};
  return buf;
}

}  // namespace

// Ports of class "Ports" whose hardware id is USB\VID_0525&PID_A4A5, on the
// communication interface (MI_00 when Windows splits the device by
// interface). The serial number is the last part of the USB device's
// instance id, as Windows names a device that has one.
std::vector<BoardPort> find_boards() {
  std::vector<BoardPort> found;
  HDEVINFO set = ::SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return found;
  char id[32];
  std::snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X", kBoardVendor, kBoardProduct);
  SP_DEVINFO_DATA dev{};
  dev.cbSize = sizeof dev;
  for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
    const std::string hw = upper(property(set, dev, SPDRP_HARDWAREID));
    if (hw.rfind(id, 0) != 0) continue;
    const auto mi = hw.find("&MI_");
    if (mi != std::string::npos && hw.compare(mi, 6, "&MI_00") != 0) continue;

    HKEY key = ::SetupDiOpenDevRegKey(set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) continue;
    char name[64] = {};
    DWORD size = sizeof name - 1, type = 0;
    const bool named = ::RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size) ==
                           ERROR_SUCCESS && type == REG_SZ;
    ::RegCloseKey(key);
    if (!named) continue;

    DEVINST usb = dev.DevInst, parent = 0;
    if (mi != std::string::npos && ::CM_Get_Parent(&parent, dev.DevInst, 0) == CR_SUCCESS) usb = parent;
    const std::string usb_id = instance_id(usb);
    const auto slash = usb_id.find_last_of('\\');
    std::string serial = slash == std::string::npos ? "" : usb_id.substr(slash + 1);
    if (serial.find('&') != std::string::npos) serial.clear();  // made up by Windows: the device has none
    std::string location = property(set, dev, SPDRP_LOCATION_PATHS);
    if (location.empty()) location = property(set, dev, SPDRP_LOCATION_INFORMATION);
    found.push_back({name, serial, location});
  }
  ::SetupDiDestroyDeviceInfoList(set);
  std::sort(found.begin(), found.end(), [](const BoardPort& a, const BoardPort& b) { return a.port < b.port; });
  return found;
}

bool port_exists(const std::string& port) {
  // QueryDosDevice knows the COM ports Windows has without opening them;
  // where it does not answer (Wine), an open without access rights tells.
  const bool spaced = port.rfind("\\\\.\\", 0) == 0;
  const std::string name = spaced ? port.substr(4) : port;
  char target[512];
  if (::QueryDosDeviceA(name.c_str(), target, sizeof target) != 0) return true;
  const std::string device = "\\\\.\\" + name;
  HANDLE h = ::CreateFileA(device.c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return true;
  }
  const DWORD err = ::GetLastError();
  return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION;  // there, held by another program
}

}  // namespace qbxload
