# Writes the text file INPUT as a C++ raw string literal into OUTPUT, for a source to include.
# Run with cmake -P at build time.
file(READ "${INPUT}" text)
string(FIND "${text}" ")tavrinco_text\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the literal's delimiter")
endif()
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.\nR\"tavrinco_text(${text})tavrinco_text\"\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
