// The fields file a site writes, byte for byte as the README and the manual
// show it: the tests read it, and write it for qlfwd to read.
#pragma once

namespace ql::testing {

constexpr char fields_example[] =
    "# what the fields of a device's records mean\n"
    "[Qln042__Pumpe1]           # a device name, or a pattern with * and ?: the first section that matches\n"
    "name = Heizungspumpe       # optional: the device's name in Home Assistant\n"
    "timeout = 15m              # optional: silent this long (s, m, h or d) and it shows unavailable\n"
    "f00 = -                    # no sensor for this field\n"
    "f01 = Vorlauf, °C\n"
    "f04 = Zaehler, kWh\n"
    "f05 = Gas, m³, gas\n"
    "f07 = Druck, bar, x0.1\n"
    "f08 = Status\n";

}  // namespace ql::testing
