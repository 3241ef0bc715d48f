/*
 * Checks the fields file parser against texts given inline: section lines become field meanings,
 * each summarised as one line and compared with expected text. A bad line, or a section that no
 * device name can match, is refused with its line number while the rest applies. Other tests check
 * that the first matching section wins and that same_meaning ignores patterns. Each test parses
 * its own text, so no state passes between tests.
 */
#include "common/fields_file.hpp"

#include <gtest/gtest.h>

#include "common/name_pattern.hpp"
#include "tests/fields_example.hpp"

using namespace ql;

namespace {

// Prints null as "(none)", so a missing class or state class shows in a summary and no std::string
// is built from a null pointer.
std::string text_or_null(const char* s) { return s == nullptr ? "(none)" : s; }

// A field's meaning in one line: name|unit|class|state class|factor.
std::string summary(const FieldMeaning& f) {
    // A hidden field prints as "-" alone; its other members are not compared.
    if (f.hidden) return "-";
    return f.name + "|" + f.unit + "|" + text_or_null(f.device_class ? f.device_class->name : nullptr) + "|" +
           text_or_null(f.state_class) + "|" + f.factor;
}

}  // namespace

TEST(FieldsFile, TheExampleReadLineByLine) {
    FieldsFile file = parse_fields_file(ql::testing::fields_example);
    // gtest builds the streamed message only when the expectation fails, so refused[0] is read
    // only when there is at least one refusal.
    EXPECT_TRUE(file.refused.empty()) << file.refused[0].line << ": " << file.refused[0].why;
    ASSERT_EQ(file.sections.size(), 1u);
    const DeviceMeaning& d = file.sections[0];
    EXPECT_EQ(d.pattern, "Qln042__Pumpe1");
    EXPECT_EQ(d.name, "Heizungspumpe");
    EXPECT_EQ(d.timeout_s, 15 * 60);
    // Only fields that have a line are kept, in the file's order: the example names fields 0, 1,
    // 4, 5, 7 and 8, so there are six entries and no gaps for 2, 3 or 6.
    ASSERT_EQ(d.fields.size(), 6u);
    const char* expected[][2] = {
        {"0", "-"},
        {"1", "Vorlauf|°C|temperature|measurement|"},
        {"4", "Zaehler|kWh|energy|total_increasing|"},
        {"5", "Gas|m³|gas|total_increasing|"},
        {"7", "Druck|bar|pressure|measurement|0.1"},
        {"8", "Status||(none)|(none)|"},
    };
    for (std::size_t i = 0; i < d.fields.size(); ++i) {
        EXPECT_EQ(d.fields[i].field, static_cast<unsigned>(std::stoi(expected[i][0])));
        EXPECT_EQ(summary(d.fields[i]), expected[i][1]);
    }
    // find returns a pointer into sections, so the match is checked by address; a name differing
    // only in its last character finds nothing.
    EXPECT_EQ(file.find("Qln042__Pumpe1"), &d);
    EXPECT_EQ(file.find("Qln042__Pumpe2"), nullptr);
}

// Each item known by its form; a unit alone gives the class a site means by
// it, an ambiguous one none.
TEST(FieldsFile, ItemsKnownByTheirForm) {
    // Each case is one field line and its expected summary. A unit alone takes its class from
    // implied_class and that class's usual state class, so "kWh" gives energy and
    // total_increasing. "%" gives no class but still measurement, because a unit alone makes the
    // field numeric.
    const char* cases[][2] = {
        {"f01 = T, °F", "T|°F|temperature|measurement|"},
        {"f01 = T, K", "T|K|temperature|measurement|"},
        {"f01 = P, W", "P|W|power|measurement|"},
        {"f01 = P, kW", "P|kW|power|measurement|"},
        {"f01 = E, Wh", "E|Wh|energy|total_increasing|"},
        {"f01 = E, MWh", "E|MWh|energy|total_increasing|"},
        {"f01 = U, V", "U|V|voltage|measurement|"},
        {"f01 = I, A", "I|A|current|measurement|"},
        {"f01 = I, mA", "I|mA|current|measurement|"},
        {"f01 = p, hPa", "p|hPa|pressure|measurement|"},
        {"f01 = p, mbar", "p|mbar|pressure|measurement|"},
        {"f01 = p, Pa", "p|Pa|pressure|measurement|"},
        {"f01 = p, kPa", "p|kPa|pressure|measurement|"},
        {"f01 = p, psi", "p|psi|pressure|measurement|"},
        {"f01 = L, lx", "L|lx|illuminance|measurement|"},
        {"f01 = S, dBm", "S|dBm|signal_strength|measurement|"},
        {"f01 = F, Hz", "F|Hz|frequency|measurement|"},
        // Ambiguous: no class unless the line names one.
        {"f01 = Feuchte, %", "Feuchte|%|(none)|measurement|"},
        {"f01 = Feuchte, %, humidity", "Feuchte|%|humidity|measurement|"},
        {"f01 = Volumen, m³", "Volumen|m³|(none)|measurement|"},
        {"f01 = Wasser, m³, water", "Wasser|m³|water|total_increasing|"},
        {"f01 = Wasser, L, water, total", "Wasser|L|water|total|"},
        {"f01 = CO2, ppm", "CO2|ppm|(none)|measurement|"},
        {"f01 = CO2, ppm, carbon_dioxide", "CO2|ppm|carbon_dioxide|measurement|"},
        {"f01 = Staub, µg/m³, pm25", "Staub|µg/m³|pm25|measurement|"},
        // Items in any order; a factor is x and a number.
        {"f01 = Zaehler, x0.001, total_increasing, kWh", "Zaehler|kWh|energy|total_increasing|0.001"},
        {"f01 = Stufe, x2", "Stufe||(none)|measurement|2"},
        {"f01 = Stufe, x-0.5", "Stufe||(none)|measurement|-0.5"},
        {"f01 = Stufe, x1e3", "Stufe||(none)|measurement|1000"},
        // A unit of its own, and a state class alone: numbers all the same.
        {"f01 = Umdrehungen, U/min", "Umdrehungen|U/min|(none)|measurement|"},
        {"f01 = Starts, total_increasing", "Starts||(none)|total_increasing|"},
        // A state class the implied class does not take: the unit stands alone.
        {"f01 = Leistung, kWh, measurement", "Leistung|kWh|(none)|measurement|"},
        {"f01 = Kein Wert", "Kein Wert||(none)|(none)|"},
        {"f01 = -", "-"},
        {"f1 = Kurz", "Kurz||(none)|(none)|"},
        {"f01 = \"Vor\\lauf\"\t, °C", "\"Vor\\lauf\"|°C|temperature|measurement|"},
    };
    for (const auto& c : cases) {
        // The line sits under "[Qln*]", a pattern that can match, so any refusal can only come
        // from the line itself; ASSERT stops at the first bad case and echoes the line.
        FieldsFile file = parse_fields_file(std::string("[Qln*]\n") + c[0] + "\n");
        ASSERT_TRUE(file.refused.empty()) << c[0] << ": " << file.refused[0].why;
        ASSERT_EQ(file.sections.size(), 1u);
        ASSERT_EQ(file.sections[0].fields.size(), 1u) << c[0];
        // Factors are compared as the parser rewrites them: "x1e3" comes back as "1000". A name
        // keeps its quotes and backslash, while the tab before the comma is dropped.
        EXPECT_EQ(summary(file.sections[0].fields[0]), c[1]) << c[0];
    }
}

// A line refused with its number and why; the rest of the file applies.
TEST(FieldsFile, LinesRefusedWithTheirNumber) {
    // Each refusal text is compared byte for byte with the parser's own message, so rewording a
    // message means changing the expected text here.
    const std::string cases[][2] = {
        {"f01 = T, °C, °F", "zwei Einheiten (°C, °F)"},
        {"f01 = T, °C, temprature", "zwei Einheiten (°C, temprature)"},
        {"f01 = T, °C, humidity", "Klasse humidity nimmt die Einheit °C nicht"},
        {"f01 = T, temperature", "Klasse temperature braucht eine Einheit"},
        {"f01 = E, kWh, energy, measurement", "Klasse energy nimmt measurement nicht"},
        {"f01 = E, kWh, energy, gas", "zwei Klassen (energy, gas)"},
        {"f01 = E, total, total_increasing", "zwei Zustandsklassen"},
        {"f01 = P, bar, x0", "Faktor \"x0\" ist keine Zahl ungleich 0"},
        {"f01 = P, bar, x0.0e5", "Faktor \"x0.0e5\" ist keine Zahl ungleich 0"},
        {"f01 = P, bar, x1..2", "Faktor \"x1..2\" ist keine Zahl ungleich 0"},
        {"f01 = P, bar, x1e999", "Faktor \"x1e999\" ist keine Zahl ungleich 0"},
        {"f01 = P, bar, x2, x3", "zwei Faktoren"},
        {"f100 = Zu weit", "Feld f100 ueber f99"},
        {"f01 = , °C", "kein Name"},
        {"f01 = T, , °C", "leere Angabe"},
        {"f01 = -, °C", "\"-\" mit weiteren Angaben"},
        {"fx = T", "unbekannter Schluessel \"fx\""},
        {"einheit = °C", "unbekannter Schluessel \"einheit\""},
        {"f01 T", "kein \"=\""},
        {"timeout = 15", "timeout \"15\" ist keine Dauer (Zahl und s, m, h oder d)"},
        {"timeout = 0s", "timeout \"0s\" ist keine Dauer (Zahl und s, m, h oder d)"},
        {"timeout = 15w", "timeout \"15w\" ist keine Dauer (Zahl und s, m, h oder d)"},
        {"name =", "kein Name"},
        {"f01 = \xff\xfe", "kein UTF-8"},
        {"f01 = T\x01", "kein UTF-8"},
        {"f01 = " + std::string(101, 'n'), "Name laenger als 100 Bytes"},
    };
    for (const auto& c : cases) {
        // The line between two good ones: those two apply.
        FieldsFile file = parse_fields_file(std::string("[Qln*]\nf00 = A\n") + c[0] + "\nf02 = B, °C\n");
        ASSERT_EQ(file.refused.size(), 1u) << c[0];
        EXPECT_EQ(file.refused[0].line, 3u) << c[0];
        EXPECT_EQ(file.refused[0].why, c[1]) << c[0];
        ASSERT_EQ(file.sections.size(), 1u);
        EXPECT_EQ(file.sections[0].fields.size(), 2u) << c[0];
        EXPECT_EQ(file.sections[0].field(1), nullptr) << c[0];
    }
    // A repeated field or name is refused at its second line and the first one stands: f01 keeps
    // "A" and the name stays "X". Only the first refusal's line, 4, is checked.
    FieldsFile twice = parse_fields_file("[Qln*]\nf01 = A\nname = X\nf01 = B\nname = Y\n");
    ASSERT_EQ(twice.refused.size(), 2u);
    EXPECT_EQ(twice.refused[0].line, 4u);
    EXPECT_EQ(twice.refused[0].why, "Feld f01 doppelt");
    EXPECT_EQ(twice.refused[1].why, "name doppelt");
    EXPECT_EQ(summary(twice.sections[0].fields[0]), "A||(none)|(none)|");
    EXPECT_EQ(twice.sections[0].name, "X");
}

// A section no device name can ever match is refused, and its lines with it.
TEST(FieldsFile, SectionsThatCanNeverMatchRefused) {
    // A device name is "Qln", three digits from 000 to 255, then at most 8 label characters.
    // "qln042" has the wrong case, and "Qln256" and "Qln3*" leave the digit range. "Qln04" and
    // "Qln" lack digits. "Qln042__Pumpe1x" and the nine "?" make the label too long, and "€" is
    // three bytes, which no Latin-1 label byte becomes.
    const char* never[] = {"Pumpe1", "qln042", "Qln256", "Qln3*", "Qln04", "Qln042__Pumpe1x", "Qln042?????????",
                           "*€*", "Qln"};
    for (const char* pattern : never) {
        FieldsFile file = parse_fields_file(std::string("[") + pattern + "]\nf01 = T, °C\n[Qln*]\nf02 = U, V\n");
        ASSERT_EQ(file.refused.size(), 1u) << pattern;
        EXPECT_EQ(file.refused[0].line, 1u);
        EXPECT_EQ(file.refused[0].why, std::string("Muster \"") + pattern + "\" passt auf keinen Geraetenamen");
        ASSERT_EQ(file.sections.size(), 1u) << pattern;
        EXPECT_EQ(file.sections[0].pattern, "Qln*");
    }
    const char* can[] = {"*", "Qln*", "Qln255", "Qln000", "Qln2?5*", "*Pumpe*", "Qln???__Pumpe?", "Qln042Zähler",
                         "Qln042????????", "*5"};
    for (const char* pattern : can) EXPECT_TRUE(pattern_can_match(pattern)) << pattern;
    // Three broken headers, each refused once: a missing "]", an empty pattern, and 61 bytes
    // against the bound of 60. The field lines under them add no refusals, and no section is kept.
    FieldsFile odd = parse_fields_file("[Qln042\nf01 = A\n[]\n[" + std::string(61, '*') + "]\nf00 = X\n");
    ASSERT_EQ(odd.refused.size(), 3u);
    EXPECT_EQ(odd.refused[0].why, "Abschnitt ohne \"]\" am Ende");
    EXPECT_EQ(odd.refused[1].why, "Abschnitt ohne Geraetenamen");
    EXPECT_EQ(odd.refused[2].why, "Muster laenger als 60 Bytes");
    EXPECT_TRUE(odd.sections.empty());
    // A field line before any header has no section to join, so it is refused.
    FieldsFile before = parse_fields_file("f01 = A\n[Qln*]\n");
    ASSERT_EQ(before.refused.size(), 1u);
    EXPECT_EQ(before.refused[0].why, "Zeile vor dem ersten Abschnitt");
}

// The first section that matches; names as Home Assistant shows them.
TEST(FieldsFile, FirstMatchingSectionWins) {
    FieldsFile file = parse_fields_file("[Qln042*]\nname = A\n[Qln0??]\nname = B\n[*Zähler]\nname = C\n[*]\nname = D\n");
    ASSERT_EQ(file.sections.size(), 4u);
    const char* cases[][2] = {{"Qln042", "A"}, {"Qln042__Pumpe1", "A"}, {"Qln043", "B"}, {"Qln043x", "D"},
                              {"Qln100Zähler", "C"}, {"Qln100Zahler", "D"}, {"Qln100?", "D"}};
    for (const auto& c : cases) {
        const DeviceMeaning* d = file.find(c[0]);
        ASSERT_NE(d, nullptr) << c[0];
        EXPECT_EQ(d->name, c[1]) << c[0];
    }
    EXPECT_TRUE(pattern_matches("Qln1?0Z?hler", "Qln100Zähler"));  // "?" is one character, not one byte
    // Two "?" for the single ä are one character too many: ä is two bytes but one character.
    EXPECT_FALSE(pattern_matches("Qln1?0Z??hler", "Qln100Zähler"));
}

TEST(FieldsFile, SameMeaningWhateverThePattern) {
    // The first two sections differ only in their pattern; the third adds a factor of 2.
    FieldsFile a = parse_fields_file("[Qln042]\nf01 = T, °C\n[Qln*]\nf01 = T, °C\n[Qln1*]\nf01 = T, °C, x2\n");
    EXPECT_TRUE(same_meaning(&a.sections[0], &a.sections[1]));
    EXPECT_FALSE(same_meaning(&a.sections[0], &a.sections[2]));
    // A section compared with none differs, while two nones agree.
    EXPECT_FALSE(same_meaning(&a.sections[0], nullptr));
    EXPECT_TRUE(same_meaning(nullptr, nullptr));
}
