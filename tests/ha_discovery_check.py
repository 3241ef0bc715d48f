#!/usr/bin/python3
"""Reads a device-based discovery config as Home Assistant's MQTT integration
does, and renders its sensors' value templates against records.

Standard input: the config's topic, its payload, then one record payload a
line (as sent to the config's state topic). Each problem Home Assistant would
refuse or warn about is printed as a line "error: ..."; then, a record a line,
the states its sensors take, as JSON ("f00": "21.5", unknown as null).
A line "energy dashboard: KEY CLASS" names each sensor the Energy dashboard
offers. Exit status 0 when there was no error.

The rules are those Home Assistant documents for device-based discovery (the
topic, the shared options, "device" and "origin" required, each component
with "platform" and "unique_id"), the units and state classes each sensor
device class accepts, the binary sensor's options and classes, and those its sensor applies to a
state:
a template that meets an undefined value warns, "None" is unknown, a sensor
with a state class takes numbers only (an empty state is ignored), and a
text state may hold at most 255 characters.
"""
import json
import re
import sys

import jinja2
from jinja2.sandbox import ImmutableSandboxedEnvironment

ROOT_ABBREVIATIONS = {"dev": "device", "o": "origin", "cmps": "components", "cmp": "components",
                      "stat_t": "state_topic", "avty_t": "availability_topic", "avty": "availability",
                      "avty_mode": "availability_mode", "cmd_t": "command_topic", "e": "encoding", "~": "~"}
SHARED_OPTIONS = {"device", "origin", "components", "state_topic", "command_topic", "qos", "encoding",
                  "availability", "availability_topic", "availability_mode", "availability_template",
                  "payload_available", "payload_not_available", "~"}
DEVICE_ABBREVIATIONS = {"ids": "identifiers", "cns": "connections", "mf": "manufacturer", "mdl": "model",
                        "mdl_id": "model_id", "sw": "sw_version", "hw": "hw_version", "sn": "serial_number",
                        "sa": "suggested_area", "cu": "configuration_url", "via_device": "via_device"}
DEVICE_OPTIONS = {"identifiers", "connections", "manufacturer", "model", "model_id", "name", "sw_version",
                  "hw_version", "serial_number", "suggested_area", "configuration_url", "via_device"}
ORIGIN_ABBREVIATIONS = {"sw": "sw_version", "url": "support_url"}
ORIGIN_OPTIONS = {"name", "sw_version", "support_url"}
COMPONENT_ABBREVIATIONS = {"p": "platform", "uniq_id": "unique_id", "val_tpl": "value_template",
                           "stat_cla": "state_class", "dev_cla": "device_class",
                           "unit_of_meas": "unit_of_measurement", "stat_t": "state_topic",
                           "avty_t": "availability_topic", "obj_id": "object_id", "ent_cat": "entity_category",
                           "exp_aft": "expire_after", "frc_upd": "force_update", "ic": "icon",
                           "sug_dsp_prc": "suggested_display_precision", "def_ent_id": "default_entity_id",
                           "pl_on": "payload_on", "pl_off": "payload_off"}
SENSOR_OPTIONS = {"platform", "name", "unique_id", "value_template", "state_class", "device_class",
                  "unit_of_measurement", "state_topic", "qos", "availability_topic", "object_id",
                  "entity_category", "expire_after", "force_update", "icon", "suggested_display_precision",
                  "default_entity_id", "encoding", "enabled_by_default"}
STATE_CLASSES = {"measurement", "measurement_angle", "total", "total_increasing"}
BINARY_SENSOR_OPTIONS = {"platform", "name", "unique_id", "state_topic", "payload_on", "payload_off", "device_class",
                         "entity_category", "value_template", "qos", "availability_topic", "availability",
                         "availability_mode", "expire_after", "force_update", "off_delay", "object_id",
                         "default_entity_id", "icon", "encoding", "enabled_by_default"}
BINARY_SENSOR_CLASSES = {"battery", "battery_charging", "carbon_monoxide", "cold", "connectivity", "door",
                         "garage_door", "gas", "heat", "light", "lock", "moisture", "motion", "moving", "occupancy",
                         "opening", "plug", "power", "presence", "problem", "running", "safety", "smoke", "sound",
                         "tamper", "update", "vibration", "window"}
ENTITY_CATEGORIES = {"config", "diagnostic"}

# Home Assistant's sensor/const.py: the units each device class accepts (None:
# none) and the state classes each accepts. Since 2025.7 a sensor whose unit
# does not fit its class is refused; a state class it does not take is an issue.
_PRESSURE = {"Pa", "hPa", "kPa", "bar", "cbar", "mbar", "mmHg", "inHg", "psi"}
_ENERGY = {"J", "kJ", "MJ", "GJ", "mWh", "Wh", "kWh", "MWh", "GWh", "TWh", "cal", "kcal", "Mcal", "Gcal"}
_VOLUME = {"ft³", "CCF", "m³", "L", "mL", "gal", "fl. oz."}
_LENGTH = {"mm", "cm", "m", "km", "in", "ft", "yd", "mi", "nmi"}
_SPEED = {"Beaufort", "ft/s", "in/s", "m/s", "km/h", "kn", "mph", "mm/s"}
_FLUX = {"in/d", "in/h", "mm/d", "mm/h"}
_UG = {"µg/m³"}
_M = {"measurement"}
_TOTALS = {"total", "total_increasing"}
_ALL = {"measurement", "total", "total_increasing"}
DEVICE_CLASSES = {  # class: (units, state classes)
    "apparent_power": ({"VA"}, _M), "aqi": ({None}, _M),
    "area": ({"m²", "cm²", "km²", "mm²", "in²", "ft²", "yd²", "mi²", "ac", "ha"}, _ALL),
    "atmospheric_pressure": (_PRESSURE, _M), "battery": ({"%"}, _M),
    "blood_glucose_concentration": ({"mg/dL", "mmol/L"}, _M),
    "carbon_monoxide": ({"ppm"}, _M), "carbon_dioxide": ({"ppm"}, _M),
    "conductivity": ({"S/cm", "mS/cm", "µS/cm"}, _M), "current": ({"A", "mA"}, _M),
    "data_rate": ({"bit/s", "kbit/s", "Mbit/s", "Gbit/s", "B/s", "kB/s", "MB/s", "GB/s", "KiB/s", "MiB/s",
                   "GiB/s"}, _M),
    "data_size": ({"bit", "kbit", "Mbit", "Gbit", "B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB", "KiB", "MiB",
                   "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"}, _ALL),
    "date": ({None}, set()), "enum": ({None}, set()), "timestamp": ({None}, set()),
    "distance": (_LENGTH, _ALL), "duration": ({"d", "h", "min", "s", "ms"}, _ALL),
    "energy": (_ENERGY, _TOTALS), "energy_distance": ({"kWh/100km", "mi/kWh", "km/kWh"}, _M),
    "energy_storage": (_ENERGY, _M), "frequency": ({"Hz", "kHz", "MHz", "GHz"}, _M),
    "gas": ({"CCF", "ft³", "m³"}, _TOTALS), "humidity": ({"%"}, _M), "illuminance": ({"lx"}, _M),
    "irradiance": ({"W/m²", "BTU/(h⋅ft²)"}, _M), "moisture": ({"%"}, _M), "monetary": (None, {"total"}),
    "nitrogen_dioxide": (_UG, _M), "nitrogen_monoxide": (_UG, _M), "nitrous_oxide": (_UG, _M), "ozone": (_UG, _M),
    "ph": ({None}, _M), "pm1": (_UG, _M), "pm10": (_UG, _M), "pm25": (_UG, _M),
    "power_factor": ({"%", None}, _M), "power": ({"mW", "W", "kW", "MW", "GW", "TW"}, _M),
    "precipitation": ({"in", "mm", "cm"}, _ALL), "precipitation_intensity": (_FLUX, _M),
    "pressure": (_PRESSURE, _M), "reactive_power": ({"var"}, _M), "signal_strength": ({"dB", "dBm"}, _M),
    "sound_pressure": ({"dB", "dBA"}, _M), "speed": (_SPEED | _FLUX, _M), "sulphur_dioxide": (_UG, _M),
    "temperature": ({"°C", "°F", "K"}, _M), "temperature_delta": ({"°C", "°F", "K"}, _M),
    "volatile_organic_compounds": (_UG, _M), "volatile_organic_compounds_parts": ({"ppm", "ppb"}, _M),
    "voltage": ({"V", "mV", "µV", "kV", "MV"}, _M), "volume": (_VOLUME, _TOTALS),
    "volume_flow_rate": ({"m³/h", "ft³/min", "L/min", "gal/min", "mL/s"}, _M), "volume_storage": (_VOLUME, _M),
    "water": ({"CCF", "ft³", "m³", "gal", "L"}, _TOTALS),
    "weight": ({"g", "kg", "mg", "µg", "oz", "lb", "st"}, _ALL), "wind_direction": ({"°"}, set()),
    "wind_speed": (_SPEED, _M),
}
NON_NUMERIC_CLASSES = {"date", "enum", "timestamp"}
# What the Energy dashboard offers (its validation of a statistic): the class,
# a unit of the kind, and a total.
DASHBOARD = {"energy": {"Wh", "kWh", "MWh", "GJ", "MJ"},
             "gas": {"m³", "ft³", "CCF", "Wh", "kWh", "MWh", "GJ", "MJ"},
             "water": {"m³", "ft³", "CCF", "L", "gal"}}
dashboard = []
ID = re.compile(r"^[a-zA-Z0-9_-]+$")
TOPIC = re.compile(r"^homeassistant/device/([^/]+)/config$")

errors = []


def error(text):
    errors.append(text)


def expanded(mapping, table, where):
    if not isinstance(mapping, dict):
        error(f"{where} is not a mapping")
        return {}
    out = {}
    for key, value in mapping.items():
        full = table.get(key, key)
        if full in out:
            error(f"{where}: {full} given twice")
        out[full] = value
    return out


_NO_DEFAULT = object()


def forgiving_float(value, default=_NO_DEFAULT):
    """Home Assistant's float filter: the default when the value is no number, else an error."""
    try:
        return float(value)
    except (ValueError, TypeError):
        if default is _NO_DEFAULT:
            raise ValueError(f"float got invalid input '{value}' when rendering template")
        return default


def forgiving_round(value, precision=0, method="common", default=_NO_DEFAULT):
    """Home Assistant's round filter."""
    try:
        value = float(value)
    except (ValueError, TypeError):
        if default is _NO_DEFAULT:
            raise ValueError(f"round got invalid input '{value}' when rendering template")
        return default
    return round(value, precision) if method == "common" else value


class Warned(jinja2.StrictUndefined):
    """Home Assistant warns on every use of an undefined value; here it is an error."""


def check(lines):
    if len(lines) < 2:
        error("no config")
        return []
    topic, payload = lines[0], lines[1]
    m = TOPIC.match(topic)
    if not m or not ID.match(m.group(1)):
        error(f"not a device discovery topic: {topic}")
    try:
        config = json.loads(payload)
    except ValueError as e:
        error(f"payload is not JSON: {e}")
        return []
    root = expanded(config, ROOT_ABBREVIATIONS, "config")
    for key in root:
        if key not in SHARED_OPTIONS:
            error(f"config: {key} is not a shared option of device discovery")
    device = expanded(root.get("device"), DEVICE_ABBREVIATIONS, "device")
    for key in device:
        if key not in DEVICE_OPTIONS:
            error(f"device: unknown option {key}")
    ids = device.get("identifiers")
    if isinstance(ids, str):
        ids = [ids]
    if not (isinstance(ids, list) and ids and all(isinstance(i, str) and i for i in ids)) and not device.get("connections"):
        error("device: identifiers required")
    if "name" in device and not isinstance(device["name"], str):
        error("device: name is not a string")
    if "via_device" in device and not (isinstance(device["via_device"], str) and device["via_device"]):
        error("device: via_device is not an identifier")
    origin = expanded(root.get("origin"), ORIGIN_ABBREVIATIONS, "origin")
    for key in origin:
        if key not in ORIGIN_OPTIONS:
            error(f"origin: unknown option {key}")
    if not isinstance(origin.get("name"), str) or not origin.get("name"):
        error("origin: name required")
    if "qos" in root and root["qos"] not in (0, 1, 2):
        error("qos must be 0, 1 or 2")
    components = root.get("components")
    if not isinstance(components, dict) or not components:
        error("components required")
        return []
    env = ImmutableSandboxedEnvironment(undefined=Warned)
    env.filters["float"] = forgiving_float
    env.filters["round"] = forgiving_round
    sensors = {}
    unique_ids = set()
    for key, raw in components.items():
        if not ID.match(key):
            error(f"component id {key} is not [a-zA-Z0-9_-]+")
        c = expanded(raw, COMPONENT_ABBREVIATIONS, f"component {key}")
        if "entity_category" in c and c["entity_category"] not in ENTITY_CATEGORIES:
            error(f"component {key}: entity_category {c['entity_category']} unknown")
        if c.get("platform") == "binary_sensor":
            for option in c:
                if option not in BINARY_SENSOR_OPTIONS:
                    error(f"component {key}: unknown binary_sensor option {option}")
            if "device_class" in c and c["device_class"] not in BINARY_SENSOR_CLASSES:
                error(f"component {key}: binary_sensor device_class {c['device_class']} unknown")
            if not isinstance(c.get("unique_id"), str) or not c.get("unique_id"):
                error(f"component {key}: unique_id required")
            elif c["unique_id"] in unique_ids:
                error(f"component {key}: unique_id {c['unique_id']} given twice")
            unique_ids.add(c.get("unique_id"))
            if "state_topic" not in c and "state_topic" not in root:
                error(f"component {key}: no state topic")
            continue
        if c.get("platform") != "sensor":
            error(f"component {key}: platform must be sensor or binary_sensor, is {c.get('platform')}")
        for option in c:
            if option not in SENSOR_OPTIONS:
                error(f"component {key}: unknown sensor option {option}")
        uid = c.get("unique_id")
        if not isinstance(uid, str) or not uid:
            error(f"component {key}: unique_id required")
        elif uid in unique_ids:
            error(f"component {key}: unique_id {uid} given twice")
        unique_ids.add(uid)
        if "state_class" in c and c["state_class"] not in STATE_CLASSES:
            error(f"component {key}: state_class {c['state_class']} unknown")
        unit = c.get("unit_of_measurement")
        device_class = c.get("device_class")
        state_class = c.get("state_class")
        if device_class is not None:
            if device_class not in DEVICE_CLASSES:
                error(f"component {key}: device_class {device_class} unknown")
            else:
                units, state_classes = DEVICE_CLASSES[device_class]
                if units is not None and unit not in units:
                    error(f"component {key}: unit {unit} does not fit device_class {device_class}")
                if state_class is not None and state_class not in state_classes:
                    error(f"component {key}: state_class {state_class} does not fit device_class {device_class}")
        if device_class in DASHBOARD and unit in DASHBOARD[device_class] and state_class in _TOTALS:
            dashboard.append(f"energy dashboard: {key} {device_class}")
        numeric = (unit is not None or state_class is not None or
                   (device_class is not None and device_class not in NON_NUMERIC_CLASSES))
        if "state_topic" not in c and "state_topic" not in root:
            error(f"component {key}: no state topic")
        template = None
        if "value_template" in c:
            try:
                template = env.from_string(c["value_template"])
            except jinja2.TemplateError as e:
                error(f"component {key}: template does not compile: {e}")
        sensors[key] = (template, numeric)
    states = []
    for n, record in enumerate(lines[2:], 1):
        try:
            value_json = json.loads(record)
        except ValueError:
            value_json = None
        got = {}
        for key, (template, numeric) in sensors.items():
            if template is None:
                state = record
            else:
                try:
                    state = template.render(value=record, value_json=value_json)
                except jinja2.UndefinedError as e:
                    error(f"record {n}, {key}: template warning: {e}")
                    continue
                except Exception as e:  # what Home Assistant logs as an error in rendering
                    error(f"record {n}, {key}: template error: {e}")
                    continue
            if state == "None":
                got[key] = None
                continue
            if numeric:
                if state == "":
                    continue  # ignored: the sensor keeps its state
                try:
                    float(state)
                except ValueError:
                    error(f"record {n}, {key}: non-numeric state {state!r} for a numeric sensor")
                    continue
            elif len(state) > 255:
                error(f"record {n}, {key}: state of {len(state)} characters, more than 255")
                continue
            got[key] = state
        states.append(got)
    return states


def main():
    lines = sys.stdin.read().split("\n")
    while lines and lines[-1] == "":
        lines.pop()
    states = check(lines)
    for e in errors:
        print(f"error: {e}")
    for d in dashboard:
        print(d)
    for s in states:
        print(json.dumps(s, ensure_ascii=False, sort_keys=True))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
