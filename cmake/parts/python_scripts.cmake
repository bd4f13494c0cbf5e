# Python sources under bindings/python/src are compiled into the module: each X.py becomes the header
# generated/python_scripts/<relative dir>/X.py.inc holding the text as a raw string literal.
file(GLOB_RECURSE MARIVEL_PYTHON_SCRIPTS CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/bindings/python/src/*.py)
foreach(script ${MARIVEL_PYTHON_SCRIPTS})
  file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR}/bindings/python/src ${script})
  file(READ ${script} MARIVEL_SCRIPT_TEXT)
  string(FIND "${MARIVEL_SCRIPT_TEXT}" ")mvpy\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${script} contains the raw-string terminator )mvpy\"")
  endif()
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/templates/python_script.inc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/generated/python_scripts/${rel}.inc @ONLY)
  # configure_file tracks the template; the script itself must re-run the configure step too.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
endforeach()
