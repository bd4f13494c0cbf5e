# Market calendar date tables: compiled into the engine from data/calendars at build time.
set(MARIVEL_DATE_TABLES_DIR ${CMAKE_CURRENT_SOURCE_DIR}/data/calendars)
set(MARIVEL_DATE_TABLES_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/marivel/calendar_tables.cpp)
file(GLOB MARIVEL_DATE_TABLE_FILES CONFIGURE_DEPENDS ${MARIVEL_DATE_TABLES_DIR}/*.txt)
add_custom_command(
  OUTPUT ${MARIVEL_DATE_TABLES_CPP}
  COMMAND ${CMAKE_COMMAND} -DDATA_DIR=${MARIVEL_DATE_TABLES_DIR} -DOUT=${MARIVEL_DATE_TABLES_CPP}
          -P ${CMAKE_CURRENT_LIST_DIR}/../embed_date_tables.cmake
  DEPENDS ${MARIVEL_DATE_TABLE_FILES} ${CMAKE_CURRENT_LIST_DIR}/../embed_date_tables.cmake
  COMMENT "Embedding market calendar date tables"
  VERBATIM)
target_sources(marivel_engine PRIVATE ${MARIVEL_DATE_TABLES_CPP})
