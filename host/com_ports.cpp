/*
 * Turns DOS device names into the text of a port listing. is_com_name both filters the names and
 * yields the number by which the report sorts, removes duplicates and picks the ports that need a
 * --port hint. No state outlives a call.
 */
#include "com_ports.h"

#include <algorithm>
#include <cstdlib>

namespace q417host {

bool is_com_name(const std::string& name, int* number) {
    if (name.size() < 4 || name.size() > 7) return false;  // COM1 .. COM9999
    // Clearing bit 0x20 folds ASCII lower case to upper: 'c' (0x63) becomes 'C' (0x43).
    for (size_t i = 0; i < 3; ++i)
        if ((name[i] & ~0x20) != "COM"[i]) return false;
    // No leading zero: COM0 and COM01 are refused.
    if (name[3] < '1' || name[3] > '9') return false;
    for (size_t i = 4; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    if (number != nullptr) *number = std::atoi(name.c_str() + 3);
    return true;
}

std::string com_ports_report(const std::vector<DosDevice>& devices) {
    struct Port {
        int number;
        std::string name, target;
    };
    std::vector<Port> ports;
    for (const DosDevice& d : devices) {
        int n = 0;
        if (is_com_name(d.name, &n)) ports.push_back({n, "COM" + std::to_string(n), d.target});
    }
    std::sort(ports.begin(), ports.end(),
              [](const Port& a, const Port& b) { return a.number < b.number; });
    // unique drops only adjacent repeats, so this relies on the sort above.
    ports.erase(std::unique(ports.begin(), ports.end(),
                            [](const Port& a, const Port& b) { return a.number == b.number; }),
                ports.end());

    std::string out;
    if (ports.empty()) {
        out +=
            "No COM ports found. A USB-serial adapter gets a COM<n> name once it is plugged in "
            "and its driver is installed (Device Manager, \"Ports (COM & LPT)\").\n";
    } else {
        out += "COM ports (the device each name leads to):\n";
        size_t width = 0;
        for (const Port& p : ports) width = std::max(width, p.name.size());
        for (const Port& p : ports) {
            // With COM12 as the longest name, width is 5 and COM3 gets 5 - 4 + 2 = 3 spaces, so
            // the targets line up.
            out += "  " + p.name + std::string(width - p.name.size() + 2, ' ') +
                   (p.target.empty() ? "(no device)" : p.target);
            if (p.number > 16) out += "  (beyond --com 16: --port \\\\.\\" + p.name + ")";
            out += "\n";
        }
    }
    out +=
        "--com N opens \\\\.\\COM<N> for N 1..16; --port \\\\.\\COM<n> or a USB adapter's\n"
        "device name opens any other.\n";
    return out;
}

}  // namespace q417host
