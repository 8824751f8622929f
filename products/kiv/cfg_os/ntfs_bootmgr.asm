; The system's own NTFS boot program: it starts BOOTMGR (else NTLDR) from the
; root directory of the volume it was loaded from.
;
; Only the jump, the code after the parameter block and the boot signature
; are this program's: when it is written onto a volume, bytes 3..83 (OEM
; name, BIOS parameter block and NTFS extended block) are the volume's own,
; and the program reads every value it needs from them at run time.
;
; The BIOS (or an MBR program) loads sector 0 at 0000:7C00 with the drive in
; DL. Stage 1 reads the first 4096 bytes of the volume (the whole program,
; whatever the sector size) over itself through the BIOS extended read, then
; stage 2:
;  - reads record 0 of the MFT for the run list of $MFT itself,
;  - reads record 5 (the root directory) and looks the name up in every
;    entry of its $I30 index: the index root, then every block of the index
;    allocation that its bitmap marks as used,
;  - reads the file's record and its unnamed $DATA (resident, or through its
;    run list, fragments included) to 2000:0000 and jumps there with the
;    drive in DL.
; The texts on failure: "A disk read error occurred", "BOOTMGR is missing",
; "BOOTMGR is compressed", each followed by "Press Ctrl+Alt+Del to restart".
; Cluster numbers and sectors are taken as 32-bit: volumes up to 2 TiB.

        cpu     386
        bits    16
        org     0x7C00

; Working memory, outside the image (stage 1 reads the image over itself).
drive           equ     0x0500          ; byte
v_spc           equ     0x0504          ; dword: sectors per cluster
rec_sectors     equ     0x0508          ; word: sectors of an MFT record
rec_bytes       equ     0x050A          ; word
idx_sectors     equ     0x050C          ; word: sectors of an index block
mft_runs        equ     0x050E          ; word: run list of $MFT in REC0
idx_runs        equ     0x0510          ; word
bitmap          equ     0x0512          ; word: resident $BITMAP of the root, or 0
want            equ     0x0514          ; word: the name looked for (upper case)
want_len        equ     0x0516          ; byte
nblocks         equ     0x0518          ; dword
r_vcn           equ     0x0520          ; dword
r_lcn           equ     0x0524          ; dword
r_len           equ     0x0528          ; dword
t_vcn           equ     0x052C          ; dword
t_off           equ     0x0530          ; dword
hdr             equ     0x0534          ; byte
scratch         equ     0x0540          ; 8 bytes
DAP             equ     0x0580          ; 16 bytes
REC0            equ     0x1000          ; MFT record 0, kept (up to 4 KiB)
REC             equ     0x2000          ; the root's record, then the file's
IDX             equ     0x3000          ; one index block (up to 16 KiB)
IDX_MAX         equ     0x4000
LOAD_SEG        equ     0x2000
LOAD_MAX        equ     0x70000         ; bytes below the BIOS data at 0x9xxxx

start:  jmp     short main
        nop
oem:            db      "NTFS    "      ; 0x03
bps:            dw      512             ; 0x0B bytes per sector
spc:            db      8               ; 0x0D sectors per cluster
                dw      0               ; 0x0E reserved sectors
                times 5 db 0            ; 0x10
                db      0xF8            ; 0x15 media
                dw      0               ; 0x16
spt:            dw      63              ; 0x18 sectors per track
heads:          dw      255             ; 0x1A heads
hidden:         dd      0               ; 0x1C hidden sectors
                dd      0               ; 0x20
                dd      0x00800080      ; 0x24
                dq      0               ; 0x28 total sectors
mft_lcn:        dq      0               ; 0x30 MFT cluster
                dq      0               ; 0x38 MFT mirror cluster
cpm:            db      0xF6            ; 0x40 clusters per MFT record
                times 3 db 0
cpi:            db      1               ; 0x44 clusters per index block
                times 3 db 0
                dq      0               ; 0x48 serial number
                dd      0               ; 0x50 checksum

%if ($ - $$) != 0x54
%error "the parameter block must end at offset 0x54"
%endif

main:
        cli
        xor     ax, ax
        mov     ds, ax
        mov     es, ax
        mov     ss, ax
        mov     sp, 0x7C00
        sti
        cld
        mov     [drive], dl
        mov     ah, 0x41
        mov     bx, 0x55AA
        int     0x13
        jc      disk_error
        cmp     bx, 0xAA55
        jne     disk_error
        test    cl, 1
        jz      disk_error
        mov     cx, [bps]
        cmp     cx, 512
        jb      disk_error
        cmp     cx, 4096
        ja      disk_error
        mov     ax, 4096
        xor     dx, dx
        div     cx
        mov     cx, ax
        xor     eax, eax
        mov     bx, 0x7C00
.read:  call    read_sector
        call    advance
        inc     eax
        loop    .read
        jmp     stage2

; Reads volume sector EAX to ES:BX; a failure ends in the read-error text.
read_sector:
        pushad
        add     eax, [hidden]
        mov     si, DAP
        mov     dword [si], 0x00010010
        mov     [si + 4], bx
        mov     [si + 6], es
        mov     [si + 8], eax
        mov     dword [si + 12], 0
        mov     dl, [drive]
        mov     ah, 0x42
        int     0x13
        jc      disk_error
        popad
        ret

; ES:BX += one sector, kept normalised so that BX never wraps.
advance:
        push    ax
        push    dx
        add     bx, [bps]
        mov     ax, bx
        shr     ax, 4
        mov     dx, es
        add     dx, ax
        mov     es, dx
        and     bx, 0x000F
        pop     dx
        pop     ax
        ret

disk_error:
        mov     si, msg_read
        jmp     fail
missing:
        mov     si, msg_missing
        jmp     fail
compressed:
        mov     si, msg_compressed
fail:
        xor     ax, ax
        mov     ds, ax
        call    print
        mov     si, msg_press
        call    print
.halt:  hlt
        jmp     .halt

print:
        lodsb
        test    al, al
        jz      .done
        mov     ah, 0x0E
        mov     bx, 7
        int     0x10
        jmp     print
.done:  ret

msg_read:       db      "A disk read error occurred", 13, 10, 0
msg_missing:    db      "BOOTMGR is missing", 13, 10, 0
msg_compressed: db      "BOOTMGR is compressed", 13, 10, 0
msg_press:      db      "Press Ctrl+Alt+Del to restart", 13, 10, 0

%if ($ - $$) > 510
%error "stage 1 outgrew the boot sector"
%endif
        times   510 - ($ - $$) db 0
        dw      0xAA55

; ---- stage 2 ----

stage2:
        xor     ax, ax
        mov     es, ax
        movzx   eax, byte [spc]
        cmp     al, 0x80
        jbe     .spc
        mov     cl, al
        neg     cl
        mov     eax, 1
        shl     eax, cl
.spc:   mov     [v_spc], eax
        test    eax, eax
        jz      missing
        mov     al, [cpm]
        call    size_in_sectors
        mov     [rec_sectors], ax
        mul     word [bps]
        test    dx, dx
        jnz     missing
        cmp     ax, 4096
        ja      missing
        mov     [rec_bytes], ax

        ; Record 0 of the MFT lies at the MFT's first cluster.
        mov     eax, [mft_lcn]
        mul     dword [v_spc]
        mov     cx, [rec_sectors]
        mov     bx, REC0
.rec0:  call    read_sector
        inc     eax
        add     bx, [bps]
        loop    .rec0
        mov     di, REC0
        call    check_record
        jc      missing
        mov     eax, 0x80
        call    find_attr
        jc      missing
        cmp     byte [bx + 8], 0
        je      missing
        add     bx, [bx + 0x20]
        mov     [mft_runs], bx

        mov     eax, 5
        mov     di, REC
        call    read_record
        jc      missing
        mov     word [want], name_bootmgr
        mov     byte [want_len], 7
        call    find_in_root
        jnc     load
        mov     word [want], name_ntldr
        mov     byte [want_len], 5
        call    find_in_root
        jnc     load
        jmp     missing

; AL: a signed size code of the parameter block (clusters when positive,
; 2^-AL bytes when negative). AX: the size in sectors, at least 1.
size_in_sectors:
        test    al, al
        js      .bytes
        movzx   eax, al
        mul     dword [v_spc]
        ret
.bytes: mov     cl, al
        neg     cl
        cmp     cl, 24
        ja      missing
        mov     eax, 1
        shl     eax, cl
        xor     edx, edx
        movzx   ecx, word [bps]
        div     ecx
        test    eax, eax
        jnz     .done
        inc     eax
.done:  ret

; Reads MFT record EAX into DI and checks it; CF when it is no record.
read_record:
        push    es
        push    ds
        pop     es
        movzx   ecx, word [rec_sectors]
        mul     ecx
        mov     si, [mft_runs]
        mov     cx, [rec_sectors]
        mov     bx, di
        call    read_file
        pop     es
        jmp     check_record

; The record at DI: fixups applied, "FILE" checked; CF when damaged.
check_record:
        call    fixup
        jc      .bad
        cmp     dword [di], 'FILE'
        je      .ok
.bad:   stc
        ret
.ok:    clc
        ret

; Applies the update sequence of the multi-sector record at DI.
fixup:
        mov     bx, [di + 4]
        mov     cx, [di + 6]
        cmp     cx, 33
        ja      .bad
        cmp     bx, 0x200
        jae     .bad
        add     bx, di
        mov     ax, [bx]
        dec     cx
        jz      .ok
        js      .bad
        lea     si, [di + 510]
.next:  add     bx, 2
        cmp     [si], ax
        jne     .bad
        mov     dx, [bx]
        mov     [si], dx
        add     si, 512
        loop    .next
.ok:    clc
        ret
.bad:   stc
        ret

; The attribute of type EAX in the record at DI (for $DATA the unnamed one)
; at BX; CF when there is none.
find_attr:
        mov     bx, [di + 0x14]
.next:  cmp     bx, [rec_bytes]
        jae     .none
        add     bx, di
        cmp     dword [bx], 0xFFFFFFFF
        je      .none
        cmp     [bx], eax
        jne     .skip
        cmp     eax, 0x80
        jne     .found
        cmp     byte [bx + 9], 0
        je      .found
.skip:  mov     dx, [bx + 4]
        cmp     dx, 0x18
        jb      .none
        sub     bx, di
        add     bx, dx
        jmp     .next
.found: clc
        ret
.none:  stc
        ret

; Looks [want] up in the root's $I30 index; EAX the record number, CF when
; not found.
find_in_root:
        mov     di, REC
        mov     eax, 0x90
        call    find_attr
        jc      .none
        mov     si, bx
        add     si, [bx + 0x14]
        mov     eax, [si + 8]
        xor     edx, edx
        movzx   ecx, word [bps]
        div     ecx
        test    eax, eax
        jz      .none
        mov     [idx_sectors], ax
        mul     word [bps]
        cmp     ax, IDX_MAX
        ja      .none
        lea     bx, [si + 0x10]
        mov     dx, bx
        add     dx, [bx + 4]
        add     bx, [bx]
        call    scan
        jnc     .done

        mov     di, REC
        mov     word [bitmap], 0
        mov     eax, 0xB0
        call    find_attr
        jc      .alloc
        cmp     byte [bx + 8], 0
        jne     .alloc
        add     bx, [bx + 0x14]
        mov     [bitmap], bx
.alloc: mov     eax, 0xA0
        call    find_attr
        jc      .none
        cmp     byte [bx + 8], 0
        je      .none
        mov     ax, bx
        add     ax, [bx + 0x20]
        mov     [idx_runs], ax
        mov     eax, [bx + 0x30]
        movzx   ecx, word [idx_sectors]
        movzx   edx, word [bps]
        imul    ecx, edx
        xor     edx, edx
        div     ecx
        mov     [nblocks], eax
        xor     ebp, ebp
.block: cmp     ebp, [nblocks]
        jae     .none
        mov     bx, [bitmap]
        test    bx, bx
        jz      .used
        mov     eax, ebp
        shr     eax, 3
        add     bx, ax
        mov     cx, bp
        and     cl, 7
        mov     al, 1
        shl     al, cl
        test    [bx], al
        jz      .skip
.used:  mov     eax, ebp
        movzx   ecx, word [idx_sectors]
        mul     ecx
        mov     si, [idx_runs]
        mov     cx, [idx_sectors]
        mov     bx, IDX
        call    read_file
        mov     di, IDX
        call    fixup
        jc      .skip
        cmp     dword [IDX], 'INDX'
        jne     .skip
        mov     bx, IDX + 0x18
        mov     dx, bx
        add     dx, [bx + 4]
        add     bx, [bx]
        call    scan
        jnc     .done
.skip:  inc     ebp
        jmp     .block
.none:  stc
.done:  ret

; Index entries from BX up to DX: EAX the record of the entry named [want];
; CF when none.
scan:
.next:  lea     cx, [bx + 0x52]
        cmp     cx, dx
        ja      .none
        test    byte [bx + 0x0C], 2
        jnz     .none
        call    name_match
        je      .hit
        mov     cx, [bx + 8]
        cmp     cx, 0x10
        jb      .none
        add     bx, cx
        jmp     .next
.hit:   mov     eax, [bx]
        clc
        ret
.none:  stc
        ret

; ZF when the file name of the entry at BX is [want], ASCII letters
; compared without case.
name_match:
        push    si
        push    cx
        push    bx
        push    dx
        mov     si, [want]
        movzx   cx, byte [bx + 0x50]
        cmp     cl, [want_len]
        jne     .out
        add     bx, 0x52
.char:  mov     ax, [bx]
        cmp     ax, 'a'
        jb      .upper
        cmp     ax, 'z'
        ja      .upper
        sub     ax, 0x20
.upper: movzx   dx, byte [si]
        cmp     ax, dx
        jne     .out
        inc     si
        add     bx, 2
        loop    .char
        cmp     ax, ax
.out:   pop     dx
        pop     bx
        pop     cx
        pop     si
        ret

; Reads CX sectors of a file from its sector EAX on, through the run list
; at SI, to ES:BX. A sector outside the runs ends in the missing text.
read_file:
        pushad
        push    es
        jcxz    .done
.next:  push    eax
        call    map_sector
        jc      missing
        call    read_sector
        call    advance
        pop     eax
        inc     eax
        loop    .next
.done:  pop     es
        popad
        ret

; File sector EAX to volume sector EAX through the run list at SI; CF when
; the sector lies in no run or in a sparse one.
map_sector:
        push    esi
        push    ecx
        push    edx
        push    ebx
        xor     edx, edx
        div     dword [v_spc]
        mov     [t_vcn], eax
        mov     [t_off], edx
        xor     eax, eax
        mov     [r_vcn], eax
        mov     [r_lcn], eax
.run:   mov     al, [si]
        inc     si
        test    al, al
        jz      .fail
        mov     [hdr], al
        mov     cl, al
        and     cl, 0x0F
        xor     dl, dl
        call    read_number
        mov     [r_len], eax
        mov     cl, [hdr]
        shr     cl, 4
        jz      .sparse
        mov     dl, 1
        call    read_number
        add     [r_lcn], eax
        mov     eax, [t_vcn]
        sub     eax, [r_vcn]
        cmp     eax, [r_len]
        jb      .hit
        jmp     .later
.sparse:
        mov     eax, [t_vcn]
        sub     eax, [r_vcn]
        cmp     eax, [r_len]
        jb      .fail
.later: mov     eax, [r_len]
        add     [r_vcn], eax
        jmp     .run
.hit:   add     eax, [r_lcn]
        mul     dword [v_spc]
        add     eax, [t_off]
        clc
        jmp     .out
.fail:  stc
.out:   pop     ebx
        pop     edx
        pop     ecx
        pop     esi
        ret

; CL little-endian bytes at SI (SI advanced past them) into EAX; DL set:
; signed, extended from the last byte. Bytes past the fourth are dropped.
read_number:
        push    es
        push    di
        push    ds
        pop     es
        movzx   cx, cl
        cmp     cx, 8
        ja      missing
        xor     eax, eax
        test    dl, dl
        jz      .fill
        jcxz    .fill
        mov     di, si
        add     di, cx
        test    byte [di - 1], 0x80
        jz      .fill
        dec     eax
.fill:  mov     di, scratch
        mov     [di], eax
        mov     [di + 4], eax
        rep movsb
        mov     eax, [scratch]
        pop     di
        pop     es
        ret

; Reads the file with record EAX to LOAD_SEG:0000 and starts it.
load:
        mov     di, REC
        call    read_record
        jc      missing
        mov     eax, 0x80
        call    find_attr
        jc      missing
        test    byte [bx + 0x0C], 1
        jnz     compressed
        mov     ax, LOAD_SEG
        mov     es, ax
        cmp     byte [bx + 8], 0
        jne     .runs
        mov     cx, [bx + 0x10]
        mov     si, bx
        add     si, [bx + 0x14]
        xor     di, di
        rep movsb
        jmp     .start
.runs:  mov     eax, [bx + 0x30]
        cmp     dword [bx + 0x34], 0
        jne     missing
        cmp     eax, LOAD_MAX
        ja      missing
        movzx   ecx, word [bps]
        add     eax, ecx
        dec     eax
        xor     edx, edx
        div     ecx
        mov     cx, ax
        add     bx, [bx + 0x20]
        mov     si, bx
        xor     eax, eax
        xor     bx, bx
        call    read_file
.start: mov     dl, [drive]
        jmp     LOAD_SEG:0x0000

name_bootmgr:   db      "BOOTMGR"
name_ntldr:     db      "NTLDR"

%if ($ - $$) > 4037
%error "the boot program outgrew its 4037 bytes"
%endif
        times   4037 - ($ - $$) db 0
