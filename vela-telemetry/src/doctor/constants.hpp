#pragma once
// Fixed paths and names of the diagnostics; operations take them as option defaults so tests can
// point them elsewhere.
namespace vela::doctor {

// Node exporter text files, read by the metering status check.
inline constexpr const char* METRICS_FOLDER = "/var/lib/node_exporter/files";
inline constexpr const char* PROMETHEUS_CONFIG = "/opt/vela-prometheus/prometheus.yml";
inline constexpr const char* REQUEST_SIGNER_CONFIG = "/opt/vela-request-signer/conf/vela-request-signer.yaml";
// One folder per recipe hook, holding the recipes' logs.
inline constexpr const char* RECIPES_FOLDER = "/var/log/recipes/";
// The published image catalog (JSON) and the image whose parcels are checked by default.
inline constexpr const char* IMAGE_CATALOG_URL = "https://images.vela-telemetry.io/catalog/v3/image-catalog.json";
inline constexpr const char* DEFAULT_IMAGE_ID = "6a1d4f3e-92b7-4c05-8e1a-3f7d2b9c5e60";
// The cluster manager agent keeps one folder per command it ran here.
inline constexpr const char* TARN_PROCESS_ROOT = "/var/run/quorvan-tarn-agent/process";
// Name of the connectivity support archive, without its .zip extension.
inline constexpr const char* TETHRA_REPORT_NAME = "tethra_debugging_report";

}  // namespace vela::doctor
