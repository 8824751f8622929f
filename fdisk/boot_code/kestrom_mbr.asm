; The system's own master boot record program.
;
; The BIOS loads sector 0 at 0000:7C00 with the boot drive in DL. The program
; moves itself to 0000:0600 and boots, in this order of preference:
;  - the sector and BIOS drive named by the boot pointer of the own record
;    (bytes 426..439: sector at 426, drive at 434, length 14 at 438, the
;    fourteen bytes adding up to 0), when the record is intact and names a
;    hard disk;
;  - the boot sector of the active partition of this disk.
; The loaded sector gets control at 0000:7C00 with its drive in DL and, for a
; partition, DS:SI at the partition's entry. Any failure prints "MBR Error "
; with a one-character cause (1 no active partition, 2 read error, 3 no boot
; signature) and offers to boot from the floppy.
;
; Only the first 426 bytes of the image are ever written into an MBR: the
; record, the NT signature and the partition table after them belong to the
; disk. The build refuses a program that outgrows that room.

        cpu     386
        bits    16
        org     0x0600

LOAD            equ     0x7C00
RECORD          equ     0x0600 + 426
RECORD_DRIVE    equ     RECORD + 8
RECORD_LENGTH   equ     RECORD + 12
PTABLE          equ     0x0600 + 446
; Working variables live below the program, outside the image.
boot_drive      equ     0x0500
drive           equ     0x0501
chs_sector      equ     0x0502
entry           equ     0x0504

start:
        cli
        xor     ax, ax
        mov     ss, ax
        mov     sp, LOAD
        mov     ds, ax
        mov     es, ax
        sti
        cld
        mov     si, LOAD
        mov     di, 0x0600
        mov     cx, 256
        rep movsw
        jmp     0:relocated

relocated:
        mov     [boot_drive], dl

        ; The own record counts only when its length and check byte agree.
        cmp     word [RECORD_LENGTH], 14
        jne     .active
        mov     si, RECORD
        mov     cx, 14
        xor     al, al
.sum:   add     al, [si]
        inc     si
        loop    .sum
        test    al, al
        jnz     .active
        mov     eax, [RECORD]
        test    eax, eax
        jz      .active
        mov     dl, [RECORD_DRIVE]
        test    dl, 0x80
        jz      .active
        xor     si, si
        jmp     .load

.active:
        mov     si, PTABLE
        mov     cx, 4
.find:  test    byte [si], 0x80
        jnz     .found
        add     si, 16
        loop    .find
        mov     al, '1'
        jmp     error
.found: mov     eax, [si + 8]
        mov     dl, [boot_drive]

.load:  mov     [entry], si
        mov     [drive], dl
        mov     [dap_lba], eax
        call    read_sector
        mov     al, '2'
        jc      error
        cmp     word [LOAD + 510], 0xAA55
        mov     al, '3'
        jne     error
        mov     si, [entry]
        mov     dl, [drive]
        jmp     0:LOAD

; Reads the sector [dap_lba] of drive [drive] to 0000:7C00; CF on failure.
read_sector:
        mov     ah, 0x41
        mov     bx, 0x55AA
        mov     dl, [drive]
        int     0x13
        jc      read_chs
        cmp     bx, 0xAA55
        jne     read_chs
        test    cl, 1
        jz      read_chs
        mov     si, dap
        mov     ah, 0x42
        mov     dl, [drive]
        int     0x13
        ret

; The same through the CHS interface (drives without extensions, floppies).
read_chs:
        mov     ah, 0x08
        mov     dl, [drive]
        xor     di, di
        int     0x13
        push    0
        pop     es
        jc      .fail
        and     cx, 0x3F
        jz      .fail
        movzx   ebx, cx                 ; sectors per track
        movzx   ecx, dh
        inc     cx                      ; heads
        mov     eax, [dap_lba]
        xor     edx, edx
        div     ebx
        inc     dx
        mov     [chs_sector], dl
        xor     edx, edx
        div     ecx
        cmp     eax, 1023
        ja      .fail
        mov     dh, dl                  ; head
        mov     ch, al                  ; cylinder, low bits
        shl     ah, 6
        mov     cl, [chs_sector]
        or      cl, ah                  ; cylinder, high bits
        mov     dl, [drive]
        mov     di, 3
.retry: mov     bx, LOAD
        mov     ax, 0x0201
        pusha
        int     0x13
        popa
        jnc     .done
        pusha
        xor     ah, ah
        int     0x13
        popa
        dec     di
        jnz     .retry
.fail:  stc
.done:  ret

error:
        mov     [cause], al
        mov     si, msg_error
.print: lodsb
        test    al, al
        jz      .key
        mov     ah, 0x0E
        mov     bx, 7
        int     0x10
        jmp     .print
.key:   xor     ah, ah
        int     0x16
        mov     byte [drive], 0
        mov     dword [dap_lba], 0
        call    read_chs
        jc      .basic
        cmp     word [LOAD + 510], 0xAA55
        jne     .basic
        xor     dl, dl
        jmp     0:LOAD
.basic: int     0x18
.halt:  hlt
        jmp     .halt

dap:            db      16, 0
                dw      1
                dw      LOAD, 0
dap_lba:        dd      0, 0

msg_error:      db      "MBR Error "
cause:          db      "0", 13, 10
                db      "Press any key to boot from floppy...", 13, 10, 0

        times   426 - ($ - $$) db 0
        times   510 - ($ - $$) db 0
        dw      0xAA55
