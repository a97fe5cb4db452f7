#pragma once
// The status files of the checks ("doctor/<type>_status.json" below the program's log folder),
// which other tools on the node read.
#include <filesystem>
#include <string_view>

namespace vela::utils {

inline const std::filesystem::path DOCTOR_LOG_FOLDER = "/var/log/vela-telemetry";
inline constexpr const char* DOCTOR_STATUS_FOLDER = "doctor";

// Writes the JSON text as it is to "<log folder>/doctor/<status type>_status.json", creating
// "doctor" when missing. The text goes to a new file beside it that is then renamed over the old
// one, so a reader (or a run stopped half way) never sees half a file. A missing log folder
// writes nothing. Throws std::runtime_error naming the file when it cannot be written, and
// std::invalid_argument for a status type that is not a plain name.
void save_doctor_status(std::string_view json_output, std::string_view status_type,
                        const std::filesystem::path& log_folder = DOCTOR_LOG_FOLDER);

}  // namespace vela::utils
