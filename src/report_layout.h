// SPDX-License-Identifier: MIT
// The layout of a connection report in the log: the one description that the writer
// (report.cpp) builds with and that a reader of the log parses with.
//
// A report, as bytes in the file (line breaks are CR LF on disk, '\n' here):
//
//   (empty line)
//   " \xDA" "---- Connection report from NUBO v2.1  on Wed Dec 23 00:36:02 2026  --" "\xC4\xBF"
//   " \xB3 " label padded to 25, value, padded to 70 "\xB3"      (one per label)
//   " \xC0" 55 x '-' "[Port 2]" 8 x '-' "\xD9"
//
// Box bytes are code page 437.
#pragma once

#include <cstddef>
#include <string_view>

namespace nubo::layout {

inline constexpr size_t kValueColumn = 25;  // label padded to this width
inline constexpr size_t kBoxColumn = 70;    // label and value padded to this width

inline constexpr char kTopLeft = '\xDA';
inline constexpr char kHorizontal = '\xC4';
inline constexpr char kTopRight = '\xBF';
inline constexpr char kVertical = '\xB3';
inline constexpr char kBottomLeft = '\xC0';
inline constexpr char kBottomRight = '\xD9';

// Header: kHeaderLead, kHeaderText, "v%d.%d", kHeaderOn, the 24-character time,
// kHeaderTail, kHeaderEnd.
inline constexpr std::string_view kHeaderLead = " \xDA";
inline constexpr std::string_view kHeaderText = "---- Connection report from NUBO ";
inline constexpr std::string_view kHeaderOn = "  on ";
inline constexpr std::string_view kHeaderTail = "  --";
inline constexpr std::string_view kHeaderEnd = "\xC4\xBF";
inline constexpr size_t kTimeWidth = 24;  // "Mon Sep 05 08:05:03 1994"

// Report line: kLineLead, label and value padded as above, kVertical.
inline constexpr std::string_view kLineLead = " \xB3 ";

// Footer: kFooterLead, kFooterDashes hyphens, "[Port %d]", kFooterTailDashes hyphens,
// kFooterEnd.
inline constexpr std::string_view kFooterLead = " \xC0";
inline constexpr size_t kFooterDashes = 55;
inline constexpr std::string_view kFooterPort = "[Port ";
inline constexpr size_t kFooterTailDashes = 8;
inline constexpr std::string_view kFooterEnd = "\xD9";

// English names used in the header's time.
inline constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
inline constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace nubo::layout
