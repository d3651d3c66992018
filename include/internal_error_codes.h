/* Internal error codes passed to the internal-error function, for .S files
   and C++ alike (#define only). internal_errors.h gives the C++ view. */
#pragma once
#define IE_CAR_NOT_LIST 1
#define IE_CDR_NOT_LIST 2
#define IE_UNBOUND_VARIABLE 5
#define IE_SYMBOL_VALUE_WORD 6
#define IE_SYMBOL_WORD4 7
#define IE_SYMBOL_HEADER_FIELD 8
#define IE_SYMBOL_OTHER 9
#define IE_SYMBOL_FUNCTION_WORD 10
#define IE_SYMBOL_HEADER 12
#define IE_SUBSCRIPT_RANGE 13
#define IE_NOT_ARRAY 14
#define IE_THROW_NO_CATCH 15
#define IE_SUBSCRIPT_NOT_FIXNUM 16
#define IE_DIVISION_BY_ZERO 17
#define IE_WRONG_RANK 18
#define IE_PURE_ACCESS 19
#define IE_URGENT_INTERRUPT 20
#define IE_ELEMENT_TYPE 21
#define IE_UNHANDLED_CASE 22
#define IE_UNDEFINED_FUNCTION 23
#define IE_NOT_FUNCTION 24
#define IE_TRAP_07 25
#define IE_SYMBOL_WORD6 26
#define IE_MACRO_CALL 27
#define IE_SPECIAL_OPERATOR_CALL 28
#define IE_SYMBOL_WORD7 29
#define IE_STATIC_ALLOCATION 31
#define IE_NOT_INSTANCE_VECTOR 32
#define IE_APPLY_IMPROPER_LIST 33
#define IE_BIGNUM_TOO_LONG 35
#define IE_LDB_ARGUMENT 36
#define IE_CALLBACK_INDEX 41
#define IE_CALLBACK_ENTRY 42
#define IE_ODD_KEYWORDS 45
#define IE_UNKNOWN_KEYWORD 46
#define IE_APPLY_TOO_FEW_ARGS 49
#define IE_SEND_NO_RECEIVER 50
#define IE_CODEVECTOR_PAGE_IN 51
#define IE_BREAK_ON_EXIT 52
#define IE_NO_MACHINE_ADDRESS 54
#define IE_RUNTIME_ARG_COUNT 55
#define IE_VECTOR_TOO_LONG 56

/* The global cell (nil - k) holding the symbol whose function is the
   internal-error function. */
#define INTERNAL_ERROR_SYMBOL_CELL 0x39
