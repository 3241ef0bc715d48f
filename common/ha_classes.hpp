// Home Assistant's sensor device classes as its sensor platform checks them:
// the units each class accepts, the state classes each accepts, and the class
// (with its state class) that a unit alone stands for at a site. Pure tables.
#pragma once
#include <string_view>

namespace ql {

struct SensorClass {
    const char* name;
    const char* units;          // the units it accepts, each ending in '\n'; "" for none
    bool unitless;              // it accepts a sensor without a unit
    const char* state_classes;  // those it accepts, each ending in '\n'
    const char* usual;          // the state class it gets when none is named (null: none)
};

// The numeric device class of that name; null for any other text. (Date,
// enum and timestamp take texts no record field is known to be.)
const SensorClass* sensor_class(std::string_view name);

// measurement, total or total_increasing: the name as a constant; else null.
const char* state_class(std::string_view name);

// Whether the class accepts the unit ("" for none), or the state class.
bool class_takes_unit(const SensorClass& c, std::string_view unit);
bool class_takes_state(const SensorClass& c, std::string_view state_class);

// The class a unit alone means (°C: temperature, kWh: energy, …); null for a
// unit that is ambiguous (%, m³, ppm, …) or unknown.
const SensorClass* implied_class(std::string_view unit);

}  // namespace ql
