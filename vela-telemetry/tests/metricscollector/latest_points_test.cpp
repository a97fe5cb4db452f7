// The time-series read that keeps only what the metrics pass uses: against the HTTPS double,
// each answer read whole and read thinned must give the pass the same result, error text
// included, for well-formed answers and for every kind of fault in the points.
#include <gtest/gtest.h>

#include <sstream>

#include "metricscollector/retrievers.hpp"
#include "qm_client/api.hpp"
#include "qm_double.hpp"
#include "testkit/env.hpp"

namespace {

namespace mc = vela::metricscollector;
namespace qm = vela::qm_client;
using qmtest::Json;
using qmtest::QmDouble;

bool readable_time(const qm::ApiTimeSeriesData& point) {
  try {
    mc::point_time_seconds(point.timestamp().value_or(""));
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

// What a metrics pass takes from an answer: per series its name and last point, or the first error.
std::string pass_view(const std::function<qm::ApiTimeSeriesResponseList()>& read) {
  std::ostringstream out;
  try {
    const auto answer = read();
    if (!answer.items() || answer.items()->empty() || !answer.items()->front().time_series()) return "nothing";
    for (const auto& series : *answer.items()->front().time_series()) {
      // Like the pass: every point read in order, the last one kept.
      long long time = 0;
      double value = 0;
      if (series.data())
        for (const auto& point : *series.data()) {
          time = mc::point_time_seconds(point.timestamp().value_or(""));
          value = point.value().value_or(0.0);
        }
      out << (series.metadata() ? series.metadata()->metric_name().value_or("?") : "?") << " " << time << "="
          << value << ";";
    }
  } catch (const std::exception& e) {
    out << "error: " << e.what();
  }
  return out.str();
}

Json point(const std::string& time, Json value) { return {{"timestamp", time}, {"value", value}, {"type", "SAMPLE"}}; }

Json points(int count, int first_value = 0) {
  Json data = Json::array();
  for (int i = 0; i < count; ++i)
    data.push_back(point("2021-03-04T05:" + std::string(i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + ":00.5Z",
                         first_value + i));
  return data;
}

Json answer_with(std::vector<Json> data_lists) {
  Json series = Json::array();
  int n = 0;
  for (auto& data : data_lists)
    series.push_back({{"metadata", {{"metricName", "m" + std::to_string(n++)}}}, {"data", std::move(data)}});
  return {{"items", {{{"timeSeries", series}}}}};
}

Json with_at(Json data, std::size_t index, Json element) {
  data[index] = std::move(element);
  return data;
}

TEST(LatestPoints, ThinnedReadGivesThePassWhatTheWholeAnswerGives) {
  testkit::ScopedEnv env;
  testkit::clear_proxy_environment(env);
  QmDouble qm("u", "p");
  auto& config = qm::configuration();
  config.username = "u";
  config.password = "p";
  config.verify_ssl = false;
  qm::TimeSeriesResourceApi api(qm::make_api_client(qm.base_url()));

  const Json bad_time = point("2021-03-04 05:06:07Z", 1);
  const Json bad_value = point("2021-03-04T05:06:07.5Z", "many");
  // The pass reads the first response only; the second still has to decode.
  Json two_responses = answer_with({points(20)});
  two_responses["items"].push_back(answer_with({with_at(points(4), 1, bad_value)})["items"][0]);
  struct Case {
    const char* name;
    Json answer;
  };
  const std::vector<Case> cases = {
      {"long series", answer_with({points(500), points(1), points(0)})},
      {"bad time in the middle", answer_with({points(3), with_at(points(300), 120, bad_time)})},
      {"bad time, then a value that does not decode",
       answer_with({with_at(with_at(points(300), 100, bad_time), 200, bad_value)})},
      {"a value that does not decode in a later series", answer_with({with_at(points(50), 10, bad_time),
                                                                       with_at(points(50), 40, bad_value)})},
      {"bad last point", answer_with({with_at(points(10), 9, bad_time)})},
      {"point that is not an object", answer_with({with_at(points(10), 4, Json(7))})},
      {"point without a time", answer_with({with_at(points(10), 5, Json{{"value", 3}}), points(2)})},
      {"nesting inside points",
       answer_with({with_at(points(10), 9, Json{{"timestamp", "2021-03-04T05:06:07.5Z"}, {"value", 1},
                                                {"aggregateStatistics", {{"x", Json::parse("[1, [2, {}]]")}}}}),
                    points(3)})},
      {"data that is not a list", Json::parse(R"({"items": [{"timeSeries": [{"metadata": {}, "data": {"a": [1]}}]}]})")},
      {"second response ignored", two_responses},
      {"no responses", Json::parse(R"({"items": []})")},
  };
  for (const auto& c : cases) {
    qm.set_time_series([&](const std::string&) { return c.answer; });
    const std::string whole = pass_view([&] { return api.query_time_series({}); });
    const std::string thinned = pass_view([&] { return api.query_time_series_latest({}, readable_time); });
    EXPECT_EQ(thinned, whole) << c.name;
  }

  // Faults of the whole answer read the same either way.
  for (const auto fault : {qmtest::Fault::garbage, qmtest::Fault::truncated_json, qmtest::Fault::mistyped_json}) {
    qm.fail("/timeseries", fault, 2);
    const std::string whole = pass_view([&] { return api.query_time_series({}); });
    const std::string thinned = pass_view([&] { return api.query_time_series_latest({}, readable_time); });
    EXPECT_EQ(thinned, whole) << static_cast<int>(fault);
  }
}

}  // namespace
