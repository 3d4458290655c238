/* The tunnel adapter's program, carried inside the launcher: the core folder holds the launcher
   alone, and the adapter is run from a memory file. */
  .section .rodata
  .global tw_tunadapter_start
  .global tw_tunadapter_end
  .balign 16
tw_tunadapter_start:
  .incbin TW_TUNADAPTER_FILE
tw_tunadapter_end:
  .section .note.GNU-stack,"",@progbits
