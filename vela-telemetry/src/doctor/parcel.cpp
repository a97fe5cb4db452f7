/*
 * Checks whether the parcels an image refers to can be fetched. parcel_status downloads the image
 * catalog over HTTP, and parcels_of gathers the parcel URLs of every catalog entry whose uuid
 * matches the image id into four lists. parcel_state then sends one HEAD request per URL through a
 * single shared transport. A catalog that cannot be downloaded, parsed or lacks an
 * images.orvex-images array ends the command with status 1 after logging. A parcel whose request
 * fails only marks its own row.
 */
#include "doctor/parcel.hpp"

#include <array>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/exit_request.hpp"
#include "utils/host_name.hpp"
#include "utils/http_transport.hpp"
#include "utils/logging.hpp"
#include "utils/text_format.hpp"

namespace vela::doctor {
namespace {

namespace http = utils::http;
using Json = nlohmann::json;

// Built on first use and shared by every function here, so all messages carry the "doctor.parcel"
// name.
const utils::Logger& logger() {
  static const utils::Logger instance("doctor.parcel");
  return instance;
}

constexpr long kNotFound = 404;

// Parcel URLs by kind, filled by parcels_of; empty() chooses between the "no parcels" message and
// the tables.
struct ParcelLists {
  std::vector<std::string> orvex, qm, pre_warm, csd;
  bool empty() const { return orvex.empty() && qm.empty() && pre_warm.empty() && csd.empty(); }
};

// The text at `path` below `node`, when every step is an object and the end a string.
std::optional<std::string> text_at(const Json& node, std::initializer_list<std::string> path) {
  const Json* at = &node;
  for (const auto& key : path) {
    if (!at->is_object() || !at->contains(key)) return std::nullopt;
    at = &(*at)[key];
  }
  if (!at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

// Collects the strings of the array at `key`. With second_of_pair, each element must be an array
// of at least two items and its second item is taken, so [["name", "url"]] gives {"url"}. A
// missing key, a non-array value and non-string items all yield nothing, so the result may be
// empty.
std::vector<std::string> texts_of(const Json& image, const std::string& key, bool second_of_pair) {
  std::vector<std::string> out;
  if (!image.contains(key) || !image[key].is_array()) return out;
  for (const auto& item : image[key]) {
    const Json* url = &item;
    if (second_of_pair) {
      if (!item.is_array() || item.size() < 2) continue;
      url = &item[1];
    }
    if (url->is_string()) out.push_back(url->get<std::string>());
  }
  return out;
}

// Timeouts and the body limit come from the options, and redirects are followed. A non-2xx status,
// a parse error from Json::parse or a missing images.orvex-images array all throw; parcel_status
// turns these into exit status 1.
Json download_catalog(const ParcelStatusOptions& options) {
  http::TransportSettings settings;
  settings.connect_timeout = options.catalog_connect_timeout;
  settings.total_timeout = options.catalog_timeout;
  http::Transport transport(settings);
  http::Request request;
  request.url = options.catalog_url;
  request.max_body_bytes = options.catalog_max_bytes;
  request.follow_redirects = true;
  const http::Response response = transport.perform(request);
  if (response.status < 200 || response.status > 299)
    throw std::runtime_error(fmt::format("status {}", response.status));
  Json catalog = Json::parse(response.body);
  if (!catalog.is_object() || !catalog.contains("images") || !catalog["images"].is_object() ||
      !catalog["images"].contains("orvex-images") || !catalog["images"]["orvex-images"].is_array())
    throw std::runtime_error("no list of images");
  return catalog;
}

// The image's os_type picks the key under stack-details.repo.stack and under repo: os_type "x"
// reads repo["x"]. orvex and qm accumulate across matching images, while pre_warm and csd are
// replaced by each matching image's lists.
ParcelLists parcels_of(const Json& catalog, const std::string& image_id) {
  ParcelLists lists;
  for (const auto& image : catalog["images"]["orvex-images"]) {
    // text_at returns an optional, so an image without a string uuid compares unequal to image_id
    // and is skipped.
    if (!image.is_object() || text_at(image, {"uuid"}) != image_id) continue;
    const std::string os_type = text_at(image, {"os_type"}).value_or("");
    if (auto url = text_at(image, {"stack-details", "repo", "stack", os_type})) lists.orvex.push_back(*url);
    if (auto url = text_at(image, {"repo", os_type})) lists.qm.push_back(*url);
    lists.pre_warm = texts_of(image, "pre_warm_parcels", true);
    lists.csd = texts_of(image, "pre_warm_csd", false);
  }
  return lists;
}

// A parcel is missing when the server says so (404) or nothing answers at all.
std::string parcel_state(http::Transport& transport, const std::string& url) {
  http::Request request;
  // HEAD asks only for the status, so the parcel body is not transferred.
  request.method = "HEAD";
  request.url = url;
  try {
    const long status = transport.perform(request).status;
    return status == kNotFound ? utils::fail_message("[NOK]") : utils::success_message("[OK]");
  } catch (const http::TransportError& e) {
    logger().debug(fmt::format("No answer for parcel {}: {}", http::redact_url(url), e.what()));
    return utils::fail_message("[NOK]");
  }
}

}  // namespace

void parcel_status(const ParcelStatusOptions& options) {
  logger().info(fmt::format("[START Validating the accessibility of the parcels on node {}]\n",
                            utils::header_message(utils::host_name())));
  // With no image id given, DEFAULT_IMAGE_ID selects the catalog entry.
  const std::string image_id = options.image_id.value_or(DEFAULT_IMAGE_ID);
  Json catalog;
  try {
    catalog = download_catalog(options);
  } catch (const std::exception& e) {
    logger().debug(fmt::format("Image catalog {}: {}", http::redact_url(options.catalog_url), e.what()));
    logger().error(fmt::format("Failed to download image catalog. Please make sure that you can reach this URL: {}",
                               options.catalog_url));
    // Logged before the exit so the section is still closed in the output.
    logger().info("[END parcel checks]");
    throw utils::ExitRequest{1};
  }

  const ParcelLists lists = parcels_of(catalog, image_id);
  if (lists.empty()) {
    logger().info("There are no parcels fount on the current image.");
  } else {
    // One transport serves every parcel; parcel_timeout is used as both the connect and the total
    // limit of each request.
    http::TransportSettings settings;
    settings.connect_timeout = options.parcel_timeout;
    settings.total_timeout = options.parcel_timeout;
    http::Transport transport(settings);
    // Fixed table order. The pointers refer into `lists`, which lives until the loop ends; a kind
    // with no URLs prints no table.
    const std::array<std::pair<const char*, const std::vector<std::string>*>, 4> kinds = {{
        {"ORVEX", &lists.orvex}, {"QM", &lists.qm}, {"Pre warm", &lists.pre_warm}, {"CSD", &lists.csd}}};
    for (const auto& [kind, urls] : kinds) {
      if (urls->empty()) continue;
      std::vector<utils::TableRow> rows;
      for (const auto& url : *urls) rows.push_back({url, parcel_state(transport, url)});
      logger().info(utils::format_table(rows, {std::string(kind) + " parcel URL", "Status"}));
    }
  }
  logger().info("[END parcel checks]");
}

}  // namespace vela::doctor
