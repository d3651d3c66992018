# Fails when the object OBJ holds a relocation: its code is copied out
# between labels, so every reference in it must be position-independent.
execute_process(COMMAND readelf -rW ${OBJ} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${OBJ}")
endif()
if(out MATCHES "Relocation section '\\.rela\\.text")
  message(FATAL_ERROR "${OBJ} holds relocations in its code:\n${out}")
endif()
