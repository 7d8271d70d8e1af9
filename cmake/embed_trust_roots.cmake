# Writes the CA bundle BUNDLE as a C++ raw string literal into OUTPUT, for
# src/platform/trust_roots.cpp to include. Run with cmake -P at build time.
if(NOT EXISTS "${BUNDLE}")
  message(FATAL_ERROR "trust roots bundle not found: ${BUNDLE}")
endif()
file(READ "${BUNDLE}" pem)
string(FIND "${pem}" ")tavrinco_roots\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "trust roots bundle contains the literal's delimiter")
endif()
file(WRITE "${OUTPUT}.tmp" "// Generated from ${BUNDLE}; do not edit.\nR\"tavrinco_roots(${pem})tavrinco_roots\"\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
