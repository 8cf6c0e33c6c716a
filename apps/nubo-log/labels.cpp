// SPDX-License-Identifier: MIT
// nubo-log labels: a NUBO.CFG proposed from a capture of the modem's answers (or from
// answers saved as text), checked with nubo's own value rule over the text that log mode
// would read.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture_format.h"
#include "commands.h"
#include "config_lines.h"
#include "extract.h"
#include "report_layout.h"
#include "whole_file.h"

namespace nubolog {

namespace {

// A capture, read whole; "-" is standard input.
constexpr WholeFile kCapture = {16 << 20, "a capture", true, false};
constexpr size_t kRxSize = 1024;  // what log mode keeps of an answer
// A line of NUBO.CFG is read in pieces of 80 characters, its line end included.
constexpr size_t kMaxLine = nubo::kPieceMax - 1;

// One answer as the modem sent it, and as log mode reads it.
struct Answer {
    std::string name;  // "link" or "fast", for messages
    std::string sent;  // the answer's bytes, from where log mode starts reading
    std::string text;  // what log mode's receive buffer holds as text afterwards
    bool present = false;
};

// A label found in an answer, with what the value rule makes of it.
struct Found {
    std::string label;
    size_t at = 0;                   // where it stands in the answer
    std::string seen;                // the value as the line's layout shows it
    std::string value;               // the value the rule cuts at that place
    std::string reported;            // what log mode reports for the label
    std::vector<std::string> notes;  // warnings, each one comment line
    bool unsure = false;             // commented out
};

// Stores `bytes` into a receive buffer as the serial services do: from `at` on, wrapping
// after the last byte.
void store(char* buffer, size_t& at, std::string_view bytes) {
    for (char c : bytes) {
        buffer[at] = c;
        at = (at + 1) % kRxSize;
    }
}

// The answer of one part of a capture, and the text that log mode read: the link part's
// bytes before its flush stay in the buffer behind a shorter answer; the fast part starts
// from a cleared buffer.
Answer from_part(const nubo::capture::Part& part, const char* name, bool cleared) {
    Answer a;
    a.name = name;
    a.present = part.present;
    size_t start = part.flushed ? part.after_flush : 0;
    a.sent = part.received.substr(start);
    char buffer[kRxSize] = {};
    size_t at = 0;
    if (!cleared) store(buffer, at, std::string_view(part.received).substr(0, start));
    at = 0;
    store(buffer, at, a.sent);
    a.text = std::string(nubo::rx_text(buffer, kRxSize));
    return a;
}

// An answer saved as text: a line feed without its carriage return gets one, as the
// modem sent it (an editor or a terminal's copy drops them).
Answer from_text(std::string_view saved, const char* name) {
    nubo::capture::Part part;
    part.present = true;
    for (size_t i = 0; i < saved.size(); ++i) {
        if (saved[i] == '\n' && (i == 0 || saved[i - 1] != '\r')) part.received += '\r';
        part.received += saved[i];
    }
    return from_part(part, name, true);
}

bool blank(char c) {
    return c == ' ';
}

bool has_alnum(std::string_view s) {
    return std::any_of(s.begin(), s.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

std::string trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// A piece of a line between separators: two blanks or more, or a tab.
struct Field {
    size_t begin, end;
};

std::vector<Field> fields_of(std::string_view line) {
    std::vector<Field> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        size_t begin = i;
        while (i < line.size() && line[i] != '\t' &&
               !(line[i] == ' ' && i + 1 < line.size() &&
                 (line[i + 1] == ' ' || line[i + 1] == '\t')) &&
               !(line[i] == ' ' && i + 1 == line.size()))
            ++i;
        fields.push_back({begin, i});
    }
    return fields;
}

// Where a separator between a label and its value ends inside a field: after a colon or
// an equals sign, or after a leader of dots, and the blanks behind it. npos for none.
size_t separator_end(std::string_view field) {
    for (size_t i = 1; i < field.size(); ++i) {
        char c = field[i];
        bool dots = c == '.' && i + 1 < field.size() && field[i + 1] == '.';
        if (c != ':' && c != '=' && !dots) continue;
        // A colon between digits is part of a value (a time), not a separator.
        if (c == ':' && i + 1 < field.size() &&
            std::isdigit(static_cast<unsigned char>(field[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(field[i - 1])))
            continue;
        size_t j = i + 1;
        while (j < field.size() &&
               (field[j] == '.' ||
                (dots && field[j] == ' ' && j + 1 < field.size() && field[j + 1] == '.')))
            ++j;
        while (j < field.size() && field[j] == ' ') ++j;
        return j;
    }
    return std::string_view::npos;
}

// Where the value starts in a field that holds a label and its value with one blank
// between ("Retrains 0", "Receive Level -19 dBm"): the first word after the first that
// starts with a digit, or with a sign and a digit. npos for none.
size_t digit_split(std::string_view field) {
    for (size_t i = 1; i + 1 < field.size(); ++i) {
        if (field[i] != ' ') continue;
        char c = field[i + 1];
        char d = i + 2 < field.size() ? field[i + 2] : ' ';
        if (std::isdigit(static_cast<unsigned char>(c)) ||
            ((c == '-' || c == '+') && std::isdigit(static_cast<unsigned char>(d))))
            return i + 1;
    }
    return std::string_view::npos;
}

bool only_separator(std::string_view field) {
    return !field.empty() && field.find_first_not_of(":=.-") == std::string_view::npos;
}

// The label that makes the value rule start at the value: the rule steps over the one
// character after the label and then over blanks, so trailing blanks go, and a label
// that runs into its value without a blank loses its last character (a colon, say).
std::string label_before(std::string_view before) {
    std::string_view kept = before;
    while (!kept.empty() && blank(kept.back())) kept.remove_suffix(1);
    if (kept.size() < before.size()) return std::string(kept);
    return std::string(before.substr(0, before.size() - 1));
}

// Phone numbers and the like in a value: a run of seven digits or more held together by
// the signs phone numbers are written with, and shaped like one (a leading 0 or +, or a
// sign between the digits); a plain count is not one.
bool looks_like_phone_number(std::string_view value) {
    size_t digits = 0;
    bool signs = false;
    for (char c : value) {
        if (std::isdigit(static_cast<unsigned char>(c)))
            ++digits;
        else if (c == '-' || c == '(' || c == ')' || c == '+' || c == ' ')
            signs = true;
        else
            return false;
    }
    if (digits < 7) return false;
    return signs || value.front() == '0' || value.front() == '+';
}

bool private_label(std::string_view label) {
    static const char* const kWords[] = {"NUMBER", "PHONE", "DIAL",     "CALLER", "CALLED",
                                         "SERIAL", "USER",  "PASSWORD", "NAME",   "ADDRESS",
                                         "IMEI",   "ID",    "CLI"};
    std::string u = upper(label);
    // Whole words only: "ID" is private, "VALID" is not.
    for (const char* word : kWords) {
        size_t n = std::strlen(word);
        for (size_t at = u.find(word); at != std::string::npos; at = u.find(word, at + 1)) {
            bool start = at == 0 || !std::isalpha(static_cast<unsigned char>(u[at - 1]));
            bool end = at + n >= u.size() || !std::isalpha(static_cast<unsigned char>(u[at + n]));
            if (start && end) return true;
        }
    }
    return false;
}

// Text from the modem made safe for a comment line of NUBO.CFG: no byte that ends a line,
// the file or the link part, and short enough to be read as one line.
std::string comment(std::string_view text, std::string_view lead = "; ") {
    std::string out(lead);
    for (char c : text) {
        if (c == '\0' || c == '\r' || c == '\n' || c == static_cast<char>(nubo::kCtrlZ)) continue;
        out += c;
    }
    for (size_t at; (at = out.find(nubo::kFastMarker)) != std::string::npos;)
        out.replace(at, nubo::kFastMarker.size(), "(VFast)");
    if (out.size() > kMaxLine) out.resize(kMaxLine);
    return out;
}

// A label that NUBO.CFG cannot hold as a line of its own, and why; empty when it can.
std::string unusable(std::string_view label) {
    if (label.size() <= 2) return "NUBO.CFG skips lines of two characters or fewer";
    if (label.size() > kMaxLine)
        return "longer than the " + std::to_string(kMaxLine) + " characters a NUBO.CFG line holds";
    if (label.front() == ';') return "a line that starts with ';' is a comment";
    if (label.find(nubo::kFastMarker) != std::string_view::npos)
        return "a line holding [VFast] starts the fast part";
    if (label.find('\0') != std::string_view::npos ||
        label.find(static_cast<char>(nubo::kCtrlZ)) != std::string_view::npos)
        return "it holds a byte that ends a NUBO.CFG line or the file";
    return {};
}

// The labels of one answer line that starts at `offset` in the answer.
void find_in_line(size_t offset, std::string_view line, std::vector<Found>& found,
                  std::vector<std::string>& headings) {
    std::string t = trimmed(line);
    if (t.empty() || !has_alnum(t)) return;
    std::string u = upper(t);
    if (u == "OK" || u == "ERROR") return;
    std::vector<Field> fields = fields_of(line);
    // The echo of a command: one word that starts with AT.
    if (fields.size() == 1 && u.starts_with("AT") && t.find(' ') == std::string::npos) return;

    auto text = [&](const Field& f) { return line.substr(f.begin, f.end - f.begin); };
    auto add = [&](size_t label_begin, size_t value_begin, size_t value_end) {
        Found f;
        std::string_view before = line.substr(label_begin, value_begin - label_begin);
        f.label = label_before(before);
        f.at = offset + label_begin;
        f.seen = std::string(line.substr(value_begin, value_end - value_begin));
        found.push_back(std::move(f));
    };

    // Labels and values with one blank between, the line's fields each one pair.
    bool all_split = true;
    for (const Field& f : fields) {
        size_t sep = separator_end(text(f));
        if ((sep != std::string_view::npos && sep < text(f).size()) ||
            digit_split(text(f)) == std::string_view::npos)
            all_split = false;
    }
    if (all_split) {
        for (const Field& f : fields) add(f.begin, f.begin + digit_split(text(f)), f.end);
        return;
    }

    size_t i = 0;
    bool any = false;
    while (i < fields.size()) {
        std::string_view f = text(fields[i]);
        size_t sep = separator_end(f);
        if (sep != std::string_view::npos && sep < f.size()) {
            add(fields[i].begin, fields[i].begin + sep, fields[i].end);
            any = true;
            ++i;
            continue;
        }
        size_t next = i + 1;
        if (next < fields.size() && only_separator(text(fields[next]))) ++next;
        bool ends_in_separator = sep != std::string_view::npos || next > i + 1;
        if (next < fields.size()) {
            std::string_view v = text(fields[next]);
            size_t vsep = separator_end(v);
            if (!ends_in_separator && vsep != std::string_view::npos && vsep < v.size()) {
                // "Label  Other: value": this field has no value of its own.
                add(fields[i].begin, fields[i].end, fields[i].end);
                found.back().notes.push_back("no value of its own in the answer's layout");
                any = true;
                ++i;
                continue;
            }
            add(fields[i].begin, fields[next].begin, fields[next].end);
            any = true;
            i = next + 1;
            continue;
        }
        // A field with nothing after it: a heading when it is all the line holds, else a
        // label whose value is empty.
        if (fields.size() == 1 && !ends_in_separator) break;
        size_t end = next > i + 1 ? fields[next - 1].end : fields[i].end;
        // The label runs up to its separator; an empty value then follows it.
        Found e;
        e.label = trimmed(line.substr(fields[i].begin, end - fields[i].begin));
        e.at = offset + fields[i].begin;
        found.push_back(std::move(e));
        any = true;
        ++i;
    }
    if (!any) headings.push_back(t);
}

struct Proposal {
    std::vector<std::string> lines;  // of the file, in order
    size_t active = 0;
    size_t unsure = 0;
};

// The labels of one answer, checked, as lines of NUBO.CFG.
void propose(const Answer& answer, Proposal& out, std::vector<std::string>& warnings) {
    std::vector<Found> found;
    // Headings and labels keep the modem's order: a heading goes in front of the labels
    // of the lines after it.
    struct Item {
        bool heading;
        std::string text;
        size_t index;
    };
    std::vector<Item> items;
    std::string_view sent = answer.sent;
    size_t at = 0;
    while (at <= sent.size()) {
        size_t end = sent.find_first_of("\r\n", at);
        if (end == std::string_view::npos) end = sent.size();
        std::vector<std::string> headings;
        size_t before = found.size();
        find_in_line(at, sent.substr(at, end - at), found, headings);
        for (std::string& h : headings) items.push_back({true, std::move(h), 0});
        for (size_t k = before; k < found.size(); ++k) items.push_back({false, {}, k});
        at = end + 1;
    }
    if (answer.sent.size() > kRxSize)
        warnings.push_back(answer.name + " answer: " + std::to_string(answer.sent.size()) +
                           " bytes, more than the " + std::to_string(kRxSize) +
                           " that nubo keeps: the end is stored over the start");

    for (size_t k = 0; k < found.size(); ++k) {
        Found& f = found[k];
        f.value = nubo::value_after(sent, f.at + f.label.size());
        nubo::getparameter(answer.text, f.label, f.reported);
        auto note = [&](const std::string& text, bool doubt) {
            f.notes.push_back(text);
            if (doubt) f.unsure = true;
        };
        if (std::string why = unusable(f.label); !why.empty()) {
            note("cannot be a label: " + why, true);
            continue;
        }
        if (std::none_of(f.label.begin(), f.label.end(),
                         [](char c) { return std::isalpha(static_cast<unsigned char>(c)); })) {
            // A column of numbers beside a table's heading, say.
            note("no letter in it: more likely a value than a label", true);
            continue;
        }
        for (size_t j = 0; j < found.size(); ++j) {
            if (j == k) continue;
            const std::string& other = found[j].label;
            if (other == f.label && j < k)
                note("the answer holds this label twice; nubo takes the first", true);
            if (other.size() > f.label.size() && other.starts_with(f.label))
                note("the beginning of \"" + other + "\": nubo takes the first place it stands",
                     false);
        }
        if (f.value == nubo::kNoData)
            note("the value is empty in this answer (the report says No data returned)", false);
        else if (f.value != trimmed(f.seen) && !f.seen.empty())
            note("the value the rule cuts is \"" + f.value + "\", not \"" + f.seen + "\"", true);
        if (f.reported != f.value)
            note("nubo would report \"" + f.reported + "\" for it, not \"" + f.value + "\"", true);
        if (f.label.size() >= nubo::layout::kValueColumn)
            note("longer than the report's label column (" +
                     std::to_string(nubo::layout::kValueColumn - 1) +
                     " characters): the value follows it without a blank; nubo-log splits "
                     "it with --config",
                 false);
        if (looks_like_phone_number(f.value))
            note("the value could be a phone number: it would go into the log", true);
        else if (private_label(f.label) && f.value != nubo::kNoData)
            note("the value could be private data: it would go into the log", true);
    }

    for (const Item& item : items) {
        if (item.heading) {
            out.lines.push_back(comment(item.text));
            continue;
        }
        const Found& f = found[item.index];
        for (const std::string& n : f.notes) {
            out.lines.push_back(comment(std::string(f.unsure ? "unsure: " : "note: ") + n));
            warnings.push_back(answer.name + " answer: " + f.label + ": " + n);
        }
        if (f.unsure) {
            // The label as it stands, behind the comment's ';' alone: taking that away
            // gives the line to use.
            out.lines.push_back(comment(f.label, ";"));
            ++out.unsure;
        } else {
            out.lines.push_back(f.label);
            ++out.active;
        }
    }
}

}  // namespace

int propose_config(const std::vector<std::string>& texts, const std::vector<std::string>& names,
                   std::string& cfg, std::vector<std::string>& messages) {
    Answer link, fast;
    for (size_t k = 0; k < texts.size() && k < 2; ++k) {
        const std::string& text = texts[k];
        bool second = k == 1;
        if (nubo::capture::is_capture(text)) {
            nubo::capture::Capture capture;
            std::string error;
            if (!nubo::capture::parse_capture(text, capture, error)) {
                messages.push_back(names[k] + ": " + error);
                return 3;
            }
            if (!second) {
                link = from_part(capture.link, "link", false);
                fast = from_part(capture.fast, "fast", true);
            } else {
                fast = capture.fast.present ? from_part(capture.fast, "fast", true)
                                            : from_part(capture.link, "fast", true);
            }
        } else if (!second) {
            link = from_text(text, "link");
        } else {
            fast = from_text(text, "fast");
        }
    }
    if (!link.present) {
        messages.push_back(names[0] + ": the capture holds no link answer");
        return 1;
    }

    std::vector<std::string> warnings;
    Proposal p;
    p.lines.push_back("; NUBO.CFG proposed by nubo-log labels from the modem's answers.");
    p.lines.push_back("; One label per line, as the modem spells it, in the modem's order.");
    p.lines.push_back("; Lines marked unsure are commented out: check them against the");
    p.lines.push_back("; answer, and delete the labels you do not want in the log.");
    propose(link, p, warnings);
    bool fast_rate = nubo::high_speed(link.text);
    if (fast.present) {
        if (!fast_rate)
            warnings.push_back(
                "the link answer shows no high-speed rate: nubo asks for the fast "
                "diagnostics, and reports the labels after [VFast], only after one");
        p.lines.push_back(std::string(nubo::kFastMarker));
        p.lines.push_back("; From the fast diagnostics answer.");
        propose(fast, p, warnings);
    } else if (fast_rate) {
        warnings.push_back(
            "the link answer shows a high-speed rate but there is no fast answer: "
            "the labels after [VFast] need a capture of one");
    }
    for (const std::string& line : p.lines) {
        cfg += line;
        cfg += "\r\n";
    }
    for (const std::string& w : warnings) messages.push_back("warning: " + w);
    messages.push_back(std::to_string(p.active) + (p.active == 1 ? " label" : " labels") +
                       " proposed, " + std::to_string(p.unsure) + " unsure (commented out)");
    return p.active + p.unsure > 0 ? 0 : 1;
}

int labels_command(const std::vector<std::string>& inputs, Output& out) {
    if (inputs.empty() || inputs.size() > 2) {
        say("labels: give one capture, or a link answer and a fast answer (see nubo-log --help)");
        return 2;
    }
    std::vector<std::string> texts;
    for (const std::string& input : inputs) {
        std::string error;
        std::optional<std::string> text = read_whole_file(input, kCapture, error);
        if (!text) {
            say(error);
            return 3;
        }
        texts.push_back(std::move(*text));
    }
    std::string cfg;
    std::vector<std::string> messages;
    int status = propose_config(texts, inputs, cfg, messages);
    out.put(cfg);
    for (const std::string& m : messages) say(m);
    return status;
}

}  // namespace nubolog
