// SPDX-License-Identifier: MIT
#include "report.h"

#include <cstdio>
#include <cstring>

#include "config_lines.h"
#include "extract.h"
#include "report_layout.h"
#include "state.h"

namespace nubo {

namespace {

using namespace layout;

// Builds the boxed text of a connection report and appends its value lines to the log.
// write_config_lines reads each piece into the shared cfgline, lets ConfigLines sort it, and has
// write_line_to_log look its label up in rxbuff, so the answer must be in rxbuff before the lines
// are read. The header and footer are only returned as strings; their caller places them around
// the value lines.
const char* name_at(const char* const* names, int count, int index) {
    return index >= 0 && index < count ? names[index] : "???";
}

void pad_to(std::string& text, size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
}

}  // namespace

bool format_report_line(std::string_view cfgline, std::string_view answer, std::string& out) {
    std::optional<std::string_view> reported = report_label(cfgline);
    if (!reported) return false;
    std::string_view label = *reported;

    std::string param;
    getparameter(answer, label, param);

    std::string logline(label);
    // Both widths are counted before kLineLead goes in front: a 7-character label gets 18 blanks
    // and its value starts at offset 25. pad_to never cuts, so longer text pushes the box side to
    // the right.
    pad_to(logline, kValueColumn);
    logline += param;
    pad_to(logline, kBoxColumn);
    logline += kVertical;

    out = kLineLead;
    out += logline;
    out += '\n';
    return true;
}

std::string format_time24(const std::tm& now) {
    char text[64];
    std::snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %d", name_at(kDays, 7, now.tm_wday),
                  name_at(kMonths, 12, now.tm_mon), now.tm_mday, now.tm_hour, now.tm_min,
                  now.tm_sec, now.tm_year + 1900);
    return text;
}

std::string header_line(const std::tm& now) {
    // The time text ends in a newline that the header turns into a blank.
    std::string header = std::string(kHeaderText) + "v" + std::to_string(maj_version) + "." +
                         std::to_string(min_version) + std::string(kHeaderOn) + format_time24(now) +
                         std::string(kHeaderTail);
    return "\n" + std::string(kHeaderLead) + header + std::string(kHeaderEnd) + "\n";
}

std::string footer_line(int port) {
    // The hyphen counts are fixed, so port 10 gives a line one character wider than port 2.
    std::string bottom_box_line = std::string(kFooterDashes, '-') + std::string(kFooterPort) +
                                  std::to_string(port) + "]" + std::string(kFooterTailDashes, '-');
    return std::string(kFooterLead) + bottom_box_line + std::string(kFooterEnd) + "\n";
}

void write_line_to_log() {
    std::string out;
    if (format_report_line(cfgline, rx_text(rxbuff, kRxSize), out)) logfile.append(out);
}

void write_config_lines(platform::DosTextReader& config, const std::function<bool()>& fast) {
    ConfigLines lines;
    bool fast_asked = false;
    std::string_view label;
    while (config.read_piece(cfgline)) {
        ConfigLines::Kind kind = lines.take(cfgline, label);
        if (kind == ConfigLines::Kind::fast_marker) {
            // Set before the call, so that the end of the file does not ask for the exchange a
            // second time.
            fast_asked = true;
            if (!fast()) return;
        } else if (kind == ConfigLines::Kind::report_line) {
            write_line_to_log();
        }
    }
    // Without the marker, a high-speed connection still has its fast exchange.
    if (!fast_asked) fast();
}

}  // namespace nubo
