// A login payload as the web client profile builds it, for tests and benchmarks.
#pragma once

#include "oriel_proto/payload.pb.hpp"

namespace oriel_proto::testing {

inline ClientPayload web_login_payload() {
  ClientPayload p;
  auto& ua = p.user_agent.emplace();
  ua.field_1 = 14;
  auto& v = ua.app_version.emplace();
  v.primary = 2;
  v.secondary = 3000;
  v.tertiary = 0;
  ua.field_3 = "000";
  ua.field_4 = "000";
  ua.field_5 = "0.1.0";
  ua.field_6 = "";
  ua.field_7 = "Desktop";
  ua.field_8 = "0.1.0";
  ua.field_10 = 0;
  ua.field_11 = "en";
  ua.field_12 = "US";
  p.web_info.emplace().field_4 = 0;
  p.field_12 = 1;
  p.field_13 = 1;
  p.user_number = 15551234567;
  p.device_number = 3;
  p.field_3 = false;
  p.field_33 = true;
  p.field_41 = false;
  p.login_counter = 0;
  return p;
}

}  // namespace oriel_proto::testing
