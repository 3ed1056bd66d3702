#pragma once

// The formatting core every log call reaches (fmt's vformat_to for char) is compiled once,
// in the fmt library, which exports it: without this declaration each translation unit that
// logs instantiates and optimises it again, with the writers of every argument type it
// dispatches to. Included by the logging facade and the precompiled headers. g++ only:
// clang names this instantiation's symbol differently from the g++-built library, so it
// keeps compiling its own.

#include <fmt/format.h>

#if defined(__GNUC__) && !defined(__clang__) && FMT_VERSION >= 90000 && FMT_VERSION < 100000 && \
    !defined(FMT_HEADER_ONLY)
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                              basic_format_args<FMT_BUFFER_CONTEXT(type_identity_t<char>)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
