; A flat program loaded at 2000:0000, standing in for bootmgr, that prints
; its marker on the first serial port and ends the emulator (the exit
; device at port 0xF4). PAD bytes after it set its size: assemble it with
; nasm -f bin -DPAD=N.
        bits    16
        org     0
        mov     ax, cs
        mov     ds, ax
        mov     si, msg
.n:     lodsb
        test    al, al
        jz      .x
        mov     dx, 0x3F8
        out     dx, al
        jmp     .n
.x:     mov     al, 0x10
        out     0xF4, al
.h:     hlt
        jmp     .h
msg:    db      "kestrom bootmgr stub reached", 10, 0
        times   PAD db 0x90
