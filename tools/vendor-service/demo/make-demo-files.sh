#!/bin/sh
# Generates the demo catalogue's product files and thumbnails into FOLDER/files.
# Everything is made here, at run time; nothing binary is kept in the sources.
#   VELMORA_DEMO_SIGN_COMMAND  when set, is run with the .deb's path after it is
#                              built (hook for package signing).
set -eu

out=${1:?usage: make-demo-files.sh FOLDER}
files="$out/files"
work="$out/work"
mkdir -p "$files/thumbnails" "$work"

# --- The installer package for this platform: a small Debian package.
pkg="$work/velmora-orchid"
rm -rf "$pkg"
mkdir -p "$pkg/DEBIAN" "$pkg/opt/velmora/orchid"
cat > "$pkg/DEBIAN/control" <<CONTROL
Package: velmora-orchid
Version: 2.4.1
Architecture: all
Maintainer: Velmora Demo <demo@velmora.example>
Description: Orchid Synth (demo package)
 A stand-in package of the Velmora demo catalogue. It installs a read-me only.
CONTROL
printf 'Orchid Synth 2.4.1\nThis is the demo package of the Velmora stand-in vendor service.\n' > "$pkg/opt/velmora/orchid/README.txt"
dpkg-deb --root-owner-group --build "$pkg" "$files/velmora-orchid_2.4.1_all.deb" >/dev/null
if [ -n "${VELMORA_DEMO_SIGN_COMMAND:-}" ]; then
    $VELMORA_DEMO_SIGN_COMMAND "$files/velmora-orchid_2.4.1_all.deb"
fi

# --- A document: a one-page PDF written by hand.
pdf="$files/Orchid Synth User Guide.pdf"
body="$work/pdf"
: > "$body"
offsets=""
add() { offsets="$offsets $(wc -c < "$body")"; printf '%s\n' "$1" >> "$body"; }
printf '%%PDF-1.4\n' >> "$body"
add '1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj'
add '2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj'
add '3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >> endobj'
stream='BT /F1 24 Tf 72 760 Td (Orchid Synth User Guide) Tj /F1 12 Tf 0 -40 Td (Version 2.4 - demo document of the Velmora stand-in service.) Tj ET'
add "4 0 obj << /Length ${#stream} >> stream
$stream
endstream endobj"
add '5 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> endobj'
xref=$(wc -c < "$body")
{
    printf 'xref\n0 6\n0000000000 65535 f \n'
    for o in $offsets; do printf '%010d 00000 n \n' "$o"; done
    printf 'trailer << /Size 6 /Root 1 0 R >>\nstartxref\n%s\n%%%%EOF\n' "$xref"
} >> "$body"
mv "$body" "$pdf"

# --- A text document.
cat > "$files/Velmora Release Notes.txt" <<'NOTES'
Velmora Release Notes 2024.6

Orchid Synth 2.4.1   - new chorus modes, lower CPU use in the arpeggiator.
Tape Echo 3.2.0      - wow and flutter now follow the tempo.
Analog Drums 1.1     - twelve more kits.
NOTES

# --- A disk-image-like file to open: a small ext2 image with the plug-in's files.
img="$work/tape-echo"
rm -rf "$img"
mkdir -p "$img/Tape Echo"
printf 'Tape Echo 3.2.0 (demo)\n' > "$img/Tape Echo/README.txt"
rm -f "$files/Tape Echo 3.2.0.img"
if command -v mke2fs >/dev/null 2>&1 || [ -x /usr/sbin/mke2fs ]; then
    PATH="$PATH:/usr/sbin:/sbin" mke2fs -q -t ext2 -L TapeEcho -d "$img" "$files/Tape Echo 3.2.0.img" 1024 >/dev/null
else
    dd if=/dev/zero of="$files/Tape Echo 3.2.0.img" bs=1024 count=1024 2>/dev/null
fi

# --- A content pack: an archive of sample files.
pack="$work/Analog Drums"
rm -rf "$pack"
mkdir -p "$pack/Kits"
for kit in 808-Room 909-Dry Linn-Warm CR78-Soft; do
    head -c 40000 /dev/urandom > "$pack/Kits/$kit.wav"
done
tar -C "$work" -czf "$files/Analog Drums Expansion.content" "Analog Drums"

# --- Thumbnails, drawn with ImageMagick when it is there.
convert=/usr/bin/convert
[ -x "$convert" ] || convert=$(command -v convert || true)
thumb() {
    if [ -n "$convert" ]; then
        "$convert" -size 160x160 "gradient:$2-$3" -fill '#ffffffcc' -draw "$4" "$files/thumbnails/$1.png"
    fi
}
thumb orchid    '#6a3093' '#a044ff' 'circle 80,80 80,36'
thumb manual    '#2b5876' '#4e4376' 'rectangle 48,32 112,128'
thumb tape-echo '#c04848' '#480048' 'circle 55,80 55,55 circle 105,80 105,55'
thumb drums     '#134e5e' '#71b280' 'ellipse 80,90 50,25 0,360'
thumb notes     '#283c86' '#45a247' 'rectangle 44,40 116,48 rectangle 44,64 116,72 rectangle 44,88 100,96'

rm -rf "$work"
