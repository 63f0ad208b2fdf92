# The public root certificates the HTTP client trusts: the Mozilla bundle of Debian's `ca-certificates`,
# linked into the executable through `.incbin` so that no certificate store of the machine is consulted at
# run time. Include this file from the top-level CMakeLists.txt; it sets ZENTRAVO_CA_SOURCES, the two
# generated sources to add to the core library.
set(ZENTRAVO_CA_BUNDLE /etc/ssl/certs/ca-certificates.crt CACHE FILEPATH
  "PEM bundle of public root certificates embedded into the executable")
if(NOT EXISTS ${ZENTRAVO_CA_BUNDLE})
  message(FATAL_ERROR "root certificate bundle ${ZENTRAVO_CA_BUNDLE} not found (install ca-certificates)")
endif()

set(ZENTRAVO_CA_GEN_DIR ${PROJECT_BINARY_DIR}/generated)
set(ZENTRAVO_CA_SOURCES ${ZENTRAVO_CA_GEN_DIR}/root_certificates.S ${ZENTRAVO_CA_GEN_DIR}/root_certificates.cpp)

include(${CMAKE_CURRENT_LIST_DIR}/embed.cmake)
zentravo_embed_file(${ZENTRAVO_CA_GEN_DIR}/root_certificates.S
  "the embedded root certificate bundle, linked in as read-only data." zentravo_root_certificates
  ${ZENTRAVO_CA_BUNDLE} TRAILING_NUL)

# file(CONFIGURE) rewrites the file only when its text changes, so a re-configure does not rebuild the core
# library.
file(CONFIGURE OUTPUT ${ZENTRAVO_CA_GEN_DIR}/root_certificates.cpp CONTENT
"// Generated: the accessor of the embedded root certificate bundle.
#include \"platform/desktop/root_certificates.hpp\"

extern \"C\" const unsigned char zentravo_root_certificates[];
extern \"C\" const unsigned char zentravo_root_certificates_end[];

namespace zentravo::platform {

std::string_view embedded_root_certificates() {
  return {reinterpret_cast<const char*>(zentravo_root_certificates),
          static_cast<std::size_t>(zentravo_root_certificates_end - zentravo_root_certificates)};
}

}  // namespace zentravo::platform
" @ONLY)
