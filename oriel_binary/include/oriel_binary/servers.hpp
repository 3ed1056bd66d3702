// Texts of the service's fixed hosts and domains. Every host and URL that the client
// uses by default comes from here; tests inject their own through constructor settings.
#pragma once

#include <string_view>

namespace oriel_binary::servers {

// Domain of phone-number users and their devices.
inline constexpr std::string_view USER_SERVER = "s.dezuzuvu.net";
// Domain of groups. Four bytes long, so the token tables keep it among the short texts.
inline constexpr std::string_view GROUP_SERVER = "g.dz";
// Domain under which the Signal layer names phone-number users.
inline constexpr std::string_view LEGACY_USER_SERVER = "c.dezuzuvu.net";
// Server of hosted LID accounts.
inline constexpr std::string_view HOSTED_LID_SERVER = "hosted.lid";

inline constexpr std::string_view CHAT_WEBSOCKET_URL = "wss://web.dezuzuvu.com/ws/chat";
inline constexpr std::string_view WEB_HOST_URL = "https://web.dezuzuvu.com";
inline constexpr std::string_view MEDIA_HOST = "mmg.dezuzuvu.net";
inline constexpr std::string_view FALLBACK_MEDIA_HOST = "mmg-fallback.dezuzuvu.net";

// The two one-time-password pages on the web host that the token dictionary names.
inline constexpr std::string_view OTP_COPY_URL = "https://web.dezuzuvu.com/otp/copy/";
inline constexpr std::string_view OTP_CODE_URL = "https://web.dezuzuvu.com/otp/code";

}  // namespace oriel_binary::servers
