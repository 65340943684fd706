# Regenerates the icon and compares it with the committed page/lumeno-orbita.ico.
execute_process(COMMAND node ${SOURCE_DIR}/tools/icon/make-icon.mjs ${WORK}/regenerated.ico
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "make-icon.mjs failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/regenerated.ico
                        ${SOURCE_DIR}/page/lumeno-orbita.ico RESULT_VARIABLE differ)
if(NOT differ EQUAL 0)
  message(FATAL_ERROR "page/lumeno-orbita.ico is not what tools/icon/make-icon.mjs makes; run it again")
endif()
