# Every third-party dependency comes from a Debian package; this file turns each into a target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(SQLiteCpp REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(Protobuf REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
add_library(deps::sodium ALIAS PkgConfig::SODIUM)
pkg_check_modules(QRCODEGEN REQUIRED IMPORTED_TARGET qrcodegencpp)
add_library(deps::qrcodegen ALIAS PkgConfig::QRCODEGEN)

# Boost.Asio with C++20 coroutines, header-only use.
add_library(deps_asio INTERFACE)
target_link_libraries(deps_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(deps_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)
add_library(deps::asio ALIAS deps_asio)

# protoc's own library, for our generator plugin.
find_library(PROTOC_LIBRARY NAMES protoc REQUIRED)
add_library(deps_protoc INTERFACE)
target_link_libraries(deps_protoc INTERFACE ${PROTOC_LIBRARY} protobuf::libprotobuf)
add_library(deps::protoc ALIAS deps_protoc)

if(ORIEL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ORIEL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
