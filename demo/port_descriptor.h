#ifndef Q417DEMO_PORT_DESCRIPTOR_H
#define Q417DEMO_PORT_DESCRIPTOR_H

#include <cstdint>
#include <string>
#include <vector>

// The library keeps the descriptor of its open port to itself. The window
// needs it only to sleep until the port has data during a scan, so it finds
// it among the process's own open descriptors: the one open on the port's
// device. Nothing here opens, reads or configures a device.

// The devices port index n may stand for, in the library's order: the path
// registered for it (when not empty), the entry COM<n+1> in the current
// directory (when there is one), /dev/ttyS<n>.
std::vector<std::string> PortDeviceCandidates(int16_t portIndex, const std::string& registered);

// A descriptor of this process open on the character device that path names
// (after symlinks), or -1 when there is none.
int FindOpenDescriptor(const std::string& devicePath);

#endif
