# Files linked into a binary as read-only data through the assembler's `.incbin`: the bytes are read when
# the assembly is assembled, never here, so a large file or one built late costs nothing at configure
# time. Used while configuring (zentravo_embed_file) and by the build-time script that embeds the web
# front end (zentravo_incbin, zentravo_assembly).
include_guard(GLOBAL)

# zentravo_incbin(OUT SYMBOL FILE [SECTION NAME] [ALIGN BYTES] [TRAILING_NUL])
# Appends to the variable OUT the assembly that places FILE's bytes between the global symbols SYMBOL and
# SYMBOL_end, in the read-only section .rodata.NAME (SYMBOL by default) at an ALIGN-byte boundary (16 by
# default). TRAILING_NUL puts a zero byte after SYMBOL_end: the text ends in one in memory, and the size
# the two symbols give stays the file's own.
function(zentravo_incbin out symbol file)
  cmake_parse_arguments(PARSE_ARGV 3 arg "TRAILING_NUL" "SECTION;ALIGN" "")
  if(NOT arg_SECTION)
    set(arg_SECTION ${symbol})
  endif()
  if(NOT arg_ALIGN)
    set(arg_ALIGN 16)
  endif()
  set(text ".section .rodata.${arg_SECTION},\"a\"\n.balign ${arg_ALIGN}\n.global ${symbol}\n${symbol}:\n")
  string(APPEND text ".incbin \"${file}\"\n.global ${symbol}_end\n${symbol}_end:\n")
  if(arg_TRAILING_NUL)
    string(APPEND text ".byte 0\n")
  endif()
  set(${out} "${${out}}${text}" PARENT_SCOPE)
endfunction()

# zentravo_assembly(OUT WHAT BODY): a whole assembly file around BODY (what zentravo_incbin made), headed
# by a comment that says WHAT it holds. The stack note keeps the linker from making the stack executable
# for an object that says nothing of it.
function(zentravo_assembly out what body)
  set(${out} "# Generated: ${what}\n${body}.section .note.GNU-stack,\"\",@progbits\n" PARENT_SCOPE)
endfunction()

# zentravo_embed_file(ASSEMBLY WHAT SYMBOL FILE [zentravo_incbin's options])
# Writes ASSEMBLY, which embeds FILE as SYMBOL, and reassembles it whenever FILE changes. The text is
# written only when it changes, so a re-configure does not rebuild what links it.
function(zentravo_embed_file assembly what symbol file)
  set(body "")
  zentravo_incbin(body ${symbol} "${file}" ${ARGN})
  zentravo_assembly(text "${what}" "${body}")
  # Substituted once, so an `@` in a path stays as it is.
  file(CONFIGURE OUTPUT ${assembly} CONTENT "@text@" @ONLY)
  set_source_files_properties(${assembly} PROPERTIES OBJECT_DEPENDS ${file})
endfunction()
