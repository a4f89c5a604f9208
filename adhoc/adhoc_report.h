#pragma once

// The ad hoc status report: a text file for a person to read or to attach to
// a problem report, holding the client link's last status snapshot followed
// by every line of the ad hoc log's ring. The menu saves one into the data
// folder's "logs" folder (AdhocClient::write_adhoc_report).

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "adhoc/adhoc_client.h"

namespace velmora::adhoc {

// The most numbered names tried for one time stamp ("-2" onwards) before a
// report gives up with an empty path.
inline constexpr int kMaxReportNumber = 9999;

// Where the report reads the wall clock; unset, the system clock. Tests fix
// it (and TZ).
struct AdhocReportServices {
  std::function<std::time_t()> now;
};
AdhocReportServices& adhoc_report_services();
void reset_adhoc_report_services();

// The report's text: the title line, the snapshot's lines, an empty line and
// the log lines, each ended by a line feed. Text that came from elsewhere
// (names, the server text, errors) is escaped as the log escapes its lines,
// so that no field can start a line of its own.
std::string format_adhoc_report(std::string_view title_word, const AdhocClientStatus& status,
                                const std::vector<std::string>& log_lines);

// "adhoc-%Y%m%d-%H%M%S.log" in local time.
std::string adhoc_report_name(std::time_t now);

// Creates the directory (and its parents) and writes text into a new file
// named for now: the plain name, else the same name with "-2", "-3", ... before
// ".log". An existing file is never opened or changed. Answers the path, or an
// empty path when the file could not be made or written.
std::filesystem::path write_adhoc_report_file(const std::filesystem::path& directory, std::string_view text,
                                              std::time_t now);

}  // namespace velmora::adhoc
