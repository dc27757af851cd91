/* The numbers of the exported worksheet stubs and the template of their
   names, as macros only: the stub families and the add-in's export list
   (ombrel_addin.def.in, run through the preprocessor) are made from them. */
#pragma once

#define OMBREL_STUBS_PER_FAMILY 50

/* The families: STUB_LUAU_ (synchronous scripts), STUB_LUAUX_ (asynchronous
   scripts), STUB_EXT_ (external functions). */
#define OMBREL_FOR_EACH_STUB_FAMILY(X) X(LUAU) X(LUAUX) X(EXT)

/* X(FAMILY, three-digit number, number) for each stub of FAMILY. */
#define OMBREL_FOR_EACH_STUB_NUMBER(FAMILY, X)                                                        \
  X(FAMILY, 001, 1) X(FAMILY, 002, 2) X(FAMILY, 003, 3) X(FAMILY, 004, 4) X(FAMILY, 005, 5)           \
  X(FAMILY, 006, 6) X(FAMILY, 007, 7) X(FAMILY, 008, 8) X(FAMILY, 009, 9) X(FAMILY, 010, 10)          \
  X(FAMILY, 011, 11) X(FAMILY, 012, 12) X(FAMILY, 013, 13) X(FAMILY, 014, 14) X(FAMILY, 015, 15)      \
  X(FAMILY, 016, 16) X(FAMILY, 017, 17) X(FAMILY, 018, 18) X(FAMILY, 019, 19) X(FAMILY, 020, 20)      \
  X(FAMILY, 021, 21) X(FAMILY, 022, 22) X(FAMILY, 023, 23) X(FAMILY, 024, 24) X(FAMILY, 025, 25)      \
  X(FAMILY, 026, 26) X(FAMILY, 027, 27) X(FAMILY, 028, 28) X(FAMILY, 029, 29) X(FAMILY, 030, 30)      \
  X(FAMILY, 031, 31) X(FAMILY, 032, 32) X(FAMILY, 033, 33) X(FAMILY, 034, 34) X(FAMILY, 035, 35)      \
  X(FAMILY, 036, 36) X(FAMILY, 037, 37) X(FAMILY, 038, 38) X(FAMILY, 039, 39) X(FAMILY, 040, 40)      \
  X(FAMILY, 041, 41) X(FAMILY, 042, 42) X(FAMILY, 043, 43) X(FAMILY, 044, 44) X(FAMILY, 045, 45)      \
  X(FAMILY, 046, 46) X(FAMILY, 047, 47) X(FAMILY, 048, 48) X(FAMILY, 049, 49) X(FAMILY, 050, 50)

/* The exported name: STUB_EXT_007 for (EXT, 007). */
#define OMBREL_STUB_EXPORT_NAME(FAMILY, NNN) STUB_##FAMILY##_##NNN
