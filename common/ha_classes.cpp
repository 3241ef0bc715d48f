/*
 * Holds the numeric sensor device classes and a table of units to classes as constant arrays,
 * searched linearly. The unit and state-class sets are strings of newline-ended items that listed
 * walks, so class_takes_unit and class_takes_state are membership tests. implied_class maps a unit
 * through implied and then back to a classes entry with sensor_class, so both tables must spell
 * class names alike.
 */
#include "common/ha_classes.hpp"

#include <iterator>

namespace ql {

namespace {

// State-class sets in the form listed reads: m for classes that only measure, totals for counters
// such as energy or gas, and all for classes that take any of the three.
constexpr char m[] = "measurement\n";
constexpr char totals[] = "total\ntotal_increasing\n";
constexpr char all[] = "measurement\ntotal\ntotal_increasing\n";

// Unit lists shared by several classes; energy and energy_storage both point at energy_units, so a
// unit added here reaches each of them.
constexpr char energy_units[] = "J\nkJ\nMJ\nGJ\nmWh\nWh\nkWh\nMWh\nGWh\nTWh\ncal\nkcal\nMcal\nGcal\n";
constexpr char pressure_units[] = "Pa\nhPa\nkPa\nbar\ncbar\nmbar\nmmHg\ninHg\npsi\n";
constexpr char volume_units[] = "ft³\nCCF\nm³\nL\nmL\ngal\nfl. oz.\n";
constexpr char length_units[] = "mm\ncm\nm\nkm\nin\nft\nyd\nmi\nnmi\n";
constexpr char speed_units[] = "Beaufort\nft/s\nin/s\nm/s\nkm/h\nkn\nmph\nmm/s\n";
constexpr char flux_units[] = "in/d\nin/h\nmm/d\nmm/h\n";
constexpr char temperature_units[] = "°C\n°F\nK\n";
constexpr char ugm3[] = "µg/m³\n";

// As Home Assistant's sensor constants have them; the units of a class are
// those it has accepted in every release since 2024.
constexpr SensorClass classes[] = {
    {"apparent_power", "VA\n", false, m, "measurement"},
    {"aqi", "", true, m, "measurement"},
    {"area", "m²\ncm²\nkm²\nmm²\nin²\nft²\nyd²\nmi²\nac\nha\n", false, all, "measurement"},
    {"atmospheric_pressure", pressure_units, false, m, "measurement"},
    {"battery", "%\n", false, m, "measurement"},
    {"blood_glucose_concentration", "mg/dL\nmmol/L\n", false, m, "measurement"},
    {"carbon_dioxide", "ppm\n", false, m, "measurement"},
    {"carbon_monoxide", "ppm\n", false, m, "measurement"},
    {"conductivity", "S/cm\nµS/cm\nmS/cm\n", false, m, "measurement"},
    {"current", "mA\nA\n", false, m, "measurement"},
    {"data_rate", "bit/s\nkbit/s\nMbit/s\nGbit/s\nB/s\nkB/s\nMB/s\nGB/s\nKiB/s\nMiB/s\nGiB/s\n", false, m,
     "measurement"},
    {"data_size",
     "bit\nkbit\nMbit\nGbit\nB\nkB\nMB\nGB\nTB\nPB\nEB\nZB\nYB\nKiB\nMiB\nGiB\nTiB\nPiB\nEiB\nZiB\nYiB\n", false, all,
     "measurement"},
    {"distance", length_units, false, all, "measurement"},
    {"duration", "d\nh\nmin\ns\nms\n", false, all, "measurement"},
    {"energy", energy_units, false, totals, "total_increasing"},
    {"energy_storage", energy_units, false, m, "measurement"},
    {"frequency", "Hz\nkHz\nMHz\nGHz\n", false, m, "measurement"},
    {"gas", "CCF\nft³\nm³\n", false, totals, "total_increasing"},
    {"humidity", "%\n", false, m, "measurement"},
    {"illuminance", "lx\n", false, m, "measurement"},
    {"irradiance", "W/m²\nBTU/(h⋅ft²)\n", false, m, "measurement"},
    {"moisture", "%\n", false, m, "measurement"},
    {"nitrogen_dioxide", ugm3, false, m, "measurement"},
    {"nitrogen_monoxide", ugm3, false, m, "measurement"},
    {"nitrous_oxide", ugm3, false, m, "measurement"},
    {"ozone", ugm3, false, m, "measurement"},
    {"ph", "", true, m, "measurement"},
    {"pm1", ugm3, false, m, "measurement"},
    {"pm10", ugm3, false, m, "measurement"},
    {"pm25", ugm3, false, m, "measurement"},
    {"power", "W\nkW\nMW\nGW\nTW\n", false, m, "measurement"},
    {"power_factor", "%\n", true, m, "measurement"},
    {"precipitation", "in\nmm\ncm\n", false, all, "measurement"},
    {"precipitation_intensity", flux_units, false, m, "measurement"},
    {"pressure", pressure_units, false, m, "measurement"},
    {"reactive_power", "var\n", false, m, "measurement"},
    {"signal_strength", "dB\ndBm\n", false, m, "measurement"},
    {"sound_pressure", "dB\ndBA\n", false, m, "measurement"},
    {"speed", "Beaufort\nft/s\nin/s\nm/s\nkm/h\nkn\nmph\nmm/s\nin/d\nin/h\nmm/d\nmm/h\n", false, m, "measurement"},
    {"sulphur_dioxide", ugm3, false, m, "measurement"},
    {"temperature", temperature_units, false, m, "measurement"},
    {"volatile_organic_compounds", ugm3, false, m, "measurement"},
    {"volatile_organic_compounds_parts", "ppm\nppb\n", false, m, "measurement"},
    {"voltage", "µV\nmV\nV\nkV\nMV\n", false, m, "measurement"},
    {"volume", volume_units, false, totals, "total_increasing"},
    {"volume_flow_rate", "m³/h\nft³/min\nL/min\ngal/min\nmL/s\n", false, m, "measurement"},
    {"volume_storage", volume_units, false, m, "measurement"},
    {"water", "CCF\nft³\nm³\ngal\nL\n", false, totals, "total_increasing"},
    {"weight", "g\nkg\nmg\nµg\noz\nlb\nst\n", false, all, "measurement"},
    {"wind_speed", speed_units, false, m, "measurement"},
};

// What a site means by a unit alone; a unit that several classes share
// (%, m³, L, ppm, µg/m³, dB, lengths, times, masses) is left without one.
struct Implied {
    const char* unit;
    // A name from classes, resolved by sensor_class on each lookup; a name absent there makes
    // implied_class return null.
    const char* cls;
};
// "kWh" gives energy, whose usual state class is total_increasing. "%" is absent because battery,
// humidity, moisture and power_factor all take it.
constexpr Implied implied[] = {
    {"°C", "temperature"}, {"°F", "temperature"}, {"K", "temperature"},
    {"mW", "power"}, {"W", "power"}, {"kW", "power"}, {"MW", "power"},
    {"Wh", "energy"}, {"kWh", "energy"}, {"MWh", "energy"},
    {"µV", "voltage"}, {"mV", "voltage"}, {"V", "voltage"}, {"kV", "voltage"},
    {"A", "current"}, {"mA", "current"},
    {"Pa", "pressure"}, {"hPa", "pressure"}, {"kPa", "pressure"}, {"bar", "pressure"}, {"cbar", "pressure"},
    {"mbar", "pressure"}, {"mmHg", "pressure"}, {"inHg", "pressure"}, {"psi", "pressure"},
    {"lx", "illuminance"},
    {"dBm", "signal_strength"},
    {"Hz", "frequency"}, {"kHz", "frequency"}, {"MHz", "frequency"}, {"GHz", "frequency"},
    {"VA", "apparent_power"}, {"var", "reactive_power"},
    {"m³/h", "volume_flow_rate"}, {"L/min", "volume_flow_rate"},
    {"W/m²", "irradiance"},
    {"m/s", "speed"}, {"km/h", "speed"},
};

// Walks one '\n'-ended item at a time. For "Pa\nhPa\n" and "hPa", "Pa" fails, "Pa\n" is dropped
// and "hPa" matches. An empty list is false at once. Every item, the last included, must end in
// '\n', as each list here does.
bool listed(const char* list, std::string_view item) {
    std::string_view rest(list);
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        if (rest.substr(0, end) == item) return true;
        rest.remove_prefix(end + 1);
    }
    return false;
}

}  // namespace

// The entry with exactly that name; a name not in classes, such as "enum", gives null.
const SensorClass* sensor_class(std::string_view name) {
    for (const SensorClass& c : classes)
        if (name == c.name) return &c;
    return nullptr;
}

const char* state_class(std::string_view name) {
    // Returns the literal from this list, not the caller's text, so the pointer outlives the
    // caller's buffer.
    for (const char* s : {"measurement", "total", "total_increasing"})
        if (name == s) return s;
    return nullptr;
}

bool class_takes_unit(const SensorClass& c, std::string_view unit) {
    // No unit is accepted only where unitless is set, as for aqi, ph and power_factor, so
    // temperature without a unit is refused. Any other unit must be in the class's list, so "kWh"
    // is accepted for energy but not for power.
    return unit.empty() ? c.unitless : listed(c.units, unit);
}

// For example, energy's set is totals, so measurement is refused for it.
bool class_takes_state(const SensorClass& c, std::string_view state) { return listed(c.state_classes, state); }

const SensorClass* implied_class(std::string_view unit) {
    for (const Implied& i : implied)
        if (unit == i.unit) return sensor_class(i.cls);
    return nullptr;
}

}  // namespace ql
