# Sobol direction numbers: compiled into the engine from data/sobol at build time.
set(MARIVEL_SOBOL_TABLE ${CMAKE_CURRENT_SOURCE_DIR}/data/sobol/direction-numbers.txt)
set(MARIVEL_SOBOL_TABLE_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/marivel/sobol_tables.cpp)
add_custom_command(
  OUTPUT ${MARIVEL_SOBOL_TABLE_CPP}
  COMMAND ${CMAKE_COMMAND} -DTABLE=${MARIVEL_SOBOL_TABLE} -DOUT=${MARIVEL_SOBOL_TABLE_CPP}
          -P ${CMAKE_CURRENT_LIST_DIR}/../embed_sobol_table.cmake
  DEPENDS ${MARIVEL_SOBOL_TABLE} ${CMAKE_CURRENT_LIST_DIR}/../embed_sobol_table.cmake
  COMMENT "Embedding Sobol direction numbers"
  VERBATIM)
target_sources(marivel_engine PRIVATE ${MARIVEL_SOBOL_TABLE_CPP})
