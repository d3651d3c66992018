// Internal errors: kernel routines running on a Lisp thread report a wrong
// argument or an event Lisp must handle by calling the internal-error
// function (the function of the symbol in global cell nil - 0x39) with a code,
// a continuable flag (nil or t) and data. The raise is an ordinary Lisp call
// through the thread's symbol trampoline; its value comes back as a Lisp
// result. Assembly raises with the RAISE_* macros of
// kernel/calls/internal_error.inc; C++ bodies behind the runtime-entry adapter
// call raise_internal_error (runtime_entry.h).
#pragma once
#include <cstdint>

#include "internal_error_codes.h"

enum class InternalError : int {
  CarNotList = IE_CAR_NOT_LIST,
  CdrNotList = IE_CDR_NOT_LIST,
  UnboundVariable = IE_UNBOUND_VARIABLE,
  SymbolValueWord = IE_SYMBOL_VALUE_WORD,
  SymbolWord4 = IE_SYMBOL_WORD4,
  SymbolHeaderField = IE_SYMBOL_HEADER_FIELD,
  SymbolOther = IE_SYMBOL_OTHER,
  SymbolFunctionWord = IE_SYMBOL_FUNCTION_WORD,
  SymbolHeader = IE_SYMBOL_HEADER,
  SubscriptRange = IE_SUBSCRIPT_RANGE,
  NotArray = IE_NOT_ARRAY,
  ThrowNoCatch = IE_THROW_NO_CATCH,
  SubscriptNotFixnum = IE_SUBSCRIPT_NOT_FIXNUM,
  DivisionByZero = IE_DIVISION_BY_ZERO,
  WrongRank = IE_WRONG_RANK,
  PureAccess = IE_PURE_ACCESS,
  UrgentInterrupt = IE_URGENT_INTERRUPT,
  ElementType = IE_ELEMENT_TYPE,
  UnhandledCase = IE_UNHANDLED_CASE,
  UndefinedFunction = IE_UNDEFINED_FUNCTION,
  NotFunction = IE_NOT_FUNCTION,
  Trap07 = IE_TRAP_07,
  SymbolWord6 = IE_SYMBOL_WORD6,
  MacroCall = IE_MACRO_CALL,
  SpecialOperatorCall = IE_SPECIAL_OPERATOR_CALL,
  SymbolWord7 = IE_SYMBOL_WORD7,
  StaticAllocation = IE_STATIC_ALLOCATION,
  NotInstanceVector = IE_NOT_INSTANCE_VECTOR,
  ApplyImproperList = IE_APPLY_IMPROPER_LIST,
  BignumTooLong = IE_BIGNUM_TOO_LONG,
  LdbArgument = IE_LDB_ARGUMENT,
  CallbackIndex = IE_CALLBACK_INDEX,
  CallbackEntry = IE_CALLBACK_ENTRY,
  OddKeywords = IE_ODD_KEYWORDS,
  UnknownKeyword = IE_UNKNOWN_KEYWORD,
  ApplyTooFewArgs = IE_APPLY_TOO_FEW_ARGS,
  SendNoReceiver = IE_SEND_NO_RECEIVER,
  CodevectorPageIn = IE_CODEVECTOR_PAGE_IN,
  BreakOnExit = IE_BREAK_ON_EXIT,
  NoMachineAddress = IE_NO_MACHINE_ADDRESS,
  RuntimeArgCount = IE_RUNTIME_ARG_COUNT,
  VectorTooLong = IE_VECTOR_TOO_LONG,
};

// Codes whose raise passes t as the continuable flag.
constexpr bool internal_error_continuable(InternalError e) {
  return e == InternalError::UnboundVariable || e == InternalError::UndefinedFunction ||
         e == InternalError::BreakOnExit;
}
