# zyl_embed_resources(target TYPE NAME FILE [TYPE NAME FILE ...])
#
# Embeds each FILE in target as a resource that FindResourceA(module, NAME,
# TYPE) finds in that binary (module NULL for the main program). TYPE is one
# of CURSOR BITMAP ICON MENU DIALOG STRING RCDATA GROUP_ICON VERSION (the
# system's integer types), "#n" or a number for any other integer id, or a
# name; NAME is "#n", a number or a name. Names match without regard to case.
# FILE is relative to the calling directory unless absolute; it may be made by
# the build (the table is rebuilt when it changes). The target must link
# zylplatform. Several calls for one target add several tables.
set(ZYL_RESOURCE_TYPE_IDS CURSOR=1 BITMAP=2 ICON=3 MENU=4 DIALOG=5 STRING=6 RCDATA=10 GROUP_ICON=14 VERSION=16)

# Sets out_id to the integer id of a type or name, or 0 and out_text to its
# upper-case spelling.
function(_zyl_resource_key value is_type out_id out_text)
  set(id 0)
  set(text "")
  if(value MATCHES "^#?([0-9]+)$")
    set(id ${CMAKE_MATCH_1})
  else()
    string(TOUPPER "${value}" upper)
    if(is_type)
      foreach(pair ${ZYL_RESOURCE_TYPE_IDS})
        if(pair MATCHES "^${upper}=([0-9]+)$")
          set(id ${CMAKE_MATCH_1})
        endif()
      endforeach()
    endif()
    if(id EQUAL 0)
      set(text "${upper}")
    endif()
  endif()
  set(${out_id} ${id} PARENT_SCOPE)
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

function(zyl_embed_resources target)
  set(args ${ARGN})
  list(LENGTH args n)
  math(EXPR rest "${n} % 3")
  if(n EQUAL 0 OR NOT rest EQUAL 0)
    message(FATAL_ERROR "zyl_embed_resources(${target}): arguments come in TYPE NAME FILE triples")
  endif()
  get_property(serial TARGET ${target} PROPERTY ZYL_RESOURCE_SERIAL)
  if(NOT serial)
    set(serial 0)
  endif()
  math(EXPR next "${serial} + 1")
  set_property(TARGET ${target} PROPERTY ZYL_RESOURCE_SERIAL ${next})

  math(EXPR count "${n} / 3")
  math(EXPR last "${count} - 1")
  set(data "")
  set(entries "")
  set(files "")
  foreach(i RANGE ${last})
    math(EXPR t "${i} * 3")
    math(EXPR nm "${i} * 3 + 1")
    math(EXPR f "${i} * 3 + 2")
    list(GET args ${t} type)
    list(GET args ${nm} name)
    list(GET args ${f} file)
    get_filename_component(file "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND files "${file}")
    _zyl_resource_key("${type}" TRUE type_id type_text)
    _zyl_resource_key("${name}" FALSE name_id name_text)
    string(APPEND data
      "        .balign 16\n"
      ".Ldata${i}:\n        .incbin \"${file}\"\n.Ldata${i}_end:\n        .byte 0\n"
      ".Ltype${i}:\n        .asciz \"${type_text}\"\n"
      ".Lname${i}:\n        .asciz \"${name_text}\"\n")
    string(APPEND entries
      "        .long ${type_id}, ${name_id}, .Ltype${i} - .Ltable, .Lname${i} - .Ltable\n"
      "        .quad .Ldata${i} - .Ltable, .Ldata${i}_end - .Ldata${i}\n")
  endforeach()

  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_resources_${serial}.S")
  file(GENERATE OUTPUT "${out}" CONTENT
"// Resource table of ${target}, written by zyl_embed_resources.
        .section zyl_resources,\"a\"
${data}        .balign 8
.Ltable:
        .long 0x5345525a, ${count}
${entries}
        .text
.Lregister:
        lea .Ltable(%rip), %rdi
        jmp platform_register_resources@PLT
.Lunregister:
        lea .Ltable(%rip), %rdi
        jmp platform_unregister_resources@PLT
        .section .init_array,\"aw\"
        .balign 8
        .quad .Lregister
        .section .fini_array,\"aw\"
        .balign 8
        .quad .Lunregister
        .section .note.GNU-stack,\"\",@progbits
")
  target_sources(${target} PRIVATE "${out}")
  set_source_files_properties("${out}" TARGET_DIRECTORY ${target}
                              PROPERTIES GENERATED TRUE OBJECT_DEPENDS "${files}")
endfunction()
