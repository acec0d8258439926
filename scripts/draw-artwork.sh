#!/usr/bin/env bash
# Draws the launcher's artwork: the five background slides, the panel
# background, the logo, the dialog frame, the six sign-in tab images and the
# application icon (src/assets/), and the application icons (icons/).
#
# Needs ImageMagick 6 ("convert") and the Noto CJK fonts (Debian: imagemagick,
# fonts-noto-cjk). The output is deterministic for a given ImageMagick and awk.
#
#   scripts/draw-artwork.sh            # writes src/assets/*.png and icons/*
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ASSETS="$ROOT/src/assets"
ICONS="$ROOT/icons"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$ASSETS" "$ICONS"

SANS_BOLD="Noto-Sans-CJK-SC-Bold"
SERIF_BOLD="Noto-Serif-CJK-SC-Bold"
W=1080
H=609

# PNG output without time stamps or other metadata: png OUTPUT CONVERT-ARGUMENTS...
png() {
  local out=$1
  shift
  convert "$@" -strip -define png:exclude-chunks=date,time -define png:compression-level=9 "$out"
}

# A ridge line as a filled polygon: seed, base height (from the top), amplitude,
# sharpness (0 smooth hills .. 1 sharp peaks), width, height.
ridge() {
  awk -v seed="$1" -v base="$2" -v amp="$3" -v sharp="$4" -v w="${5:-$W}" -v h="${6:-$H}" 'BEGIN {
    srand(seed)
    for (k = 1; k <= 6; k++) { ph[k] = rand() * 6.2832; fr[k] = (0.0025 + rand() * 0.002) * k; am[k] = amp / k }
    printf "polygon 0,%d", h
    for (x = 0; x <= w; x += 6) {
      y = base
      for (k = 1; k <= 6; k++) {
        s = sin(x * fr[k] + ph[k])
        v = (1 - sharp) * s + sharp * (1 - 2 * (s < 0 ? -s : s))
        y -= am[k] * v
      }
      printf " %d,%d", x, y
    }
    printf " %d,%d\n", w, h
  }'
}

# Scattered dots (stars, sparkles): seed, count, width, height (upper part only), max radius.
dots() {
  awk -v seed="$1" -v n="$2" -v w="$3" -v h="$4" -v r="$5" 'BEGIN {
    srand(seed)
    for (i = 0; i < n; i++) {
      x = rand() * w; y = rand() * rand() * h; rr = 0.4 + rand() * r
      printf "circle %.1f,%.1f %.1f,%.1f ", x, y, x + rr, y
    }
    printf "\n"
  }'
}

# Pine trees along a line: seed, count, base y, min height, max height.
trees() {
  awk -v seed="$1" -v n="$2" -v base="$3" -v hmin="$4" -v hmax="$5" -v w="$W" 'BEGIN {
    srand(seed)
    for (i = 0; i < n; i++) {
      x = rand() * w; th = hmin + rand() * (hmax - hmin); b = base + rand() * 30; hw = th * 0.22
      printf "polygon %d,%d %d,%d %d,%d ", x - hw, b, x, b - th, x + hw, b
      printf "polygon %d,%d %d,%d %d,%d ", x - hw * 0.8, b - th * 0.35, x, b - th * 1.05, x + hw * 0.8, b - th * 0.35
    }
    printf "\n"
  }'
}

# A faceted crystal drawn into a transparent canvas of the given size: the file,
# canvas width and height, centre x and y, half width and half height, and the
# colours of its four facets (upper left, upper right, lower left, lower right),
# and the opacity of its glow (0.55 when not given).
crystal() {
  local out=$1 cw=$2 ch=$3 cx=$4 cy=$5 w=$6 h=$7 c1=$8 c2=$9 c3=${10} c4=${11} g=${12:-0.55}
  local ax=$cx ay=$((cy - h)) bx=$((cx - w)) by=$((cy - h / 4)) cxr=$((cx + w)) cyr=$((cy - h / 4))
  local mx=$cx my=$((cy - h / 10)) ex=$cx ey=$((cy + h))
  convert -size "${cw}x${ch}" xc:none \
    \( -size "${cw}x${ch}" xc:none -fill "rgba(170,230,255,$g)" \
       -draw "ellipse $cx,$cy $((w * 2)),$((h * 3 / 2)) 0,360" -blur 0x$((w / 2 + 1)) \) -compose over -composite \
    -fill "$c1" -draw "polygon $ax,$ay $bx,$by $mx,$my" \
    -fill "$c2" -draw "polygon $ax,$ay $mx,$my $cxr,$cyr" \
    -fill "$c3" -draw "polygon $bx,$by $mx,$my $ex,$ey" \
    -fill "$c4" -draw "polygon $mx,$my $cxr,$cyr $ex,$ey" \
    -fill none -stroke "rgba(255,255,255,0.75)" -strokewidth 1.5 \
    -draw "polygon $ax,$ay $cxr,$cyr $ex,$ey $bx,$by" \
    -draw "line $bx,$by $mx,$my" -draw "line $mx,$my $cxr,$cyr" -draw "line $ax,$ay $mx,$my" -draw "line $mx,$my $ex,$ey" \
    "$out"
}

# A soft light mist over the lowest part of a slide, so that the download
# strip's dark text stays readable on every slide.
mist() {
  convert -size "${W}x190" gradient:"rgba(236,240,244,0)-rgba(236,240,244,0.82)" "$WORK/mist.png"
}

haze() { # file, height, colour: a band fading in from nothing at its top
  convert -size "${W}x$2" gradient:"rgba($3,0)-rgba($3,0.55)" "$1"
}

glow() { # file, size, colour: a round glow fading to nothing
  convert -size "$2x$2" radial-gradient:"$3-rgba(255,255,255,0)" "$1"
}

finish_slide() { # layered file -> 8-bit RGB slide
  png "PNG24:$2" "$1" -background black -alpha remove -alpha off -type TrueColor
}

mist

# ---- bg4: dawn over the crystal peaks --------------------------------------
glow "$WORK/sun4.png" 900 "rgba(255,214,150,0.95)"
crystal "$WORK/crystal4.png" $W $H 300 215 46 120 "#bfe9ff" "#eaf8ff" "#5aa8d8" "#8fd0f0"
convert -size ${W}x${H} gradient:"#20224f-#f0a766" \
  "$WORK/sun4.png" -geometry +60-230 -compose screen -composite \
  -fill "rgba(255,255,255,0.85)" -draw "$(dots 41 60 $W 250 1.2)" \
  -fill "#7d6f93" -draw "$(ridge 11 330 60 0.8)" \
  -fill "#5b4f78" -draw "$(ridge 12 385 55 0.7)" \
  -fill "#3d3560" -draw "$(ridge 13 440 40 0.5)" \
  "$WORK/crystal4.png" -compose over -composite \
  -fill "#2a2448" -draw "$(ridge 14 505 28 0.2)" \
  "$WORK/mist.png" -geometry +0+$((H - 190)) -compose over -composite \
  "$WORK/bg4.png"
finish_slide "$WORK/bg4.png" "$ASSETS/bg4.png"

# ---- bg3: moonlit harbour ---------------------------------------------------
glow "$WORK/moon3.png" 360 "rgba(230,240,255,0.9)"
convert -size ${W}x${H} gradient:"#060b24-#2d4f7c" \
  -fill "rgba(255,255,255,0.9)" -draw "$(dots 31 220 $W 420 1.1)" \
  "$WORK/moon3.png" -geometry +430+10 -compose screen -composite \
  -fill "#f4f6ff" -draw "circle 610,190 610,150" \
  -fill "#c9d2e6" -draw "circle 598,180 598,172" -draw "circle 624,204 624,198" \
  -fill "#1f3556" -draw "$(ridge 21 360 30 0.3)" \
  -fill "#142640" -draw "rectangle 0,392 $W,$H" \
  -fill "#0d1a2f" -draw "rectangle 120,300 150,392 rectangle 160,270 182,392 rectangle 190,320 240,392 polygon 158,270 171,235 184,270" \
  -draw "rectangle 760,330 790,392 rectangle 800,300 820,392 rectangle 830,340 880,392 polygon 798,300 810,262 822,300" \
  -fill "rgba(255,226,150,0.9)" -draw "rectangle 165,290 170,296 rectangle 172,320 177,326 rectangle 200,340 205,346 rectangle 805,320 810,326 rectangle 840,350 845,356" \
  -fill "rgba(235,240,255,0.35)" -draw "rectangle 560,400 660,404 rectangle 572,418 648,421 rectangle 585,436 635,438 rectangle 594,452 626,454" \
  "$WORK/mist.png" -geometry +0+$((H - 190)) -compose over -composite \
  "$WORK/bg3.png"
finish_slide "$WORK/bg3.png" "$ASSETS/bg3.png"

# ---- bg2: misty forest valley ----------------------------------------------
glow "$WORK/sun2.png" 700 "rgba(255,250,220,0.85)"
haze "$WORK/haze2.png" 160 "232,240,230"
convert -size ${W}x${H} gradient:"#8fc4d8-#e8f0dc" \
  "$WORK/sun2.png" -geometry +180-250 -compose screen -composite \
  -fill "#a6c2b4" -draw "$(ridge 51 300 70 0.6)" \
  "$WORK/haze2.png" -geometry +0+200 -compose over -composite \
  -fill "#6f9a84" -draw "$(ridge 52 370 50 0.4)" \
  -fill "#4f7d66" -draw "$(trees 53 70 370 40 80)" \
  "$WORK/haze2.png" -geometry +0+300 -compose over -composite \
  -fill "#365f4b" -draw "$(ridge 54 450 30 0.2)" \
  -fill "#2a4d3c" -draw "$(trees 55 45 440 60 120)" \
  "$WORK/mist.png" -geometry +0+$((H - 190)) -compose over -composite \
  "$WORK/bg2.png"
finish_slide "$WORK/bg2.png" "$ASSETS/bg2.png"

# ---- bg1: ruins in the dunes -----------------------------------------------
glow "$WORK/sun1.png" 520 "rgba(255,245,215,1)"
convert -size ${W}x${H} gradient:"#f5c98a-#fbe7c4" \
  "$WORK/sun1.png" -geometry +380-60 -compose screen -composite \
  -fill "#fff6e2" -draw "circle 640,200 640,150" \
  -fill "#d9a46c" -draw "$(ridge 61 380 45 0.0)" \
  -fill "#b88150" -draw "rectangle 150,250 176,395 rectangle 230,250 256,395 rectangle 140,238 266,252 rectangle 310,300 332,410" \
  -fill "#a56f44" -draw "rectangle 820,280 842,420 rectangle 880,300 900,420 rectangle 812,270 908,284" \
  -fill "#c99060" -draw "$(ridge 62 450 35 0.0)" \
  -fill "#e2b787" -draw "$(ridge 63 520 25 0.0)" \
  "$WORK/mist.png" -geometry +0+$((H - 190)) -compose over -composite \
  "$WORK/bg1.png"
finish_slide "$WORK/bg1.png" "$ASSETS/bg1.png"

# ---- bg0: aurora over the snow plateau --------------------------------------
convert -size ${W}x${H} gradient:"#041325-#1d4660" \
  -fill "rgba(255,255,255,0.9)" -draw "$(dots 71 180 $W 380 1.0)" \
  \( -size ${W}x${H} xc:none -fill none -strokewidth 38 \
     -stroke "rgba(90,255,190,0.55)" -draw "bezier 0,230 260,90 560,260 1080,120" \
     -stroke "rgba(120,200,255,0.45)" -draw "bezier 0,300 340,170 640,330 1080,200" \
     -stroke "rgba(200,140,255,0.30)" -draw "bezier 100,160 420,60 700,170 1080,60" \
     -blur 0x22 \) -compose screen -composite -stroke none \
  -fill "#2f5a73" -draw "$(ridge 81 360 55 0.85)" \
  -fill "#dfe9f0" -draw "$(ridge 82 420 35 0.5)" \
  -fill "#c3d3df" -draw "$(ridge 83 470 22 0.2)" \
  -fill "#eef4f8" -draw "$(ridge 84 530 15 0.0)" \
  "$WORK/mist.png" -geometry +0+$((H - 190)) -compose over -composite \
  "$WORK/bg0.png"
finish_slide "$WORK/bg0.png" "$ASSETS/bg0.png"

# ---- Right panel background: black, translucent up to 60 % -----------------
# Darker to the right and at the top and bottom edges, with a faint diagonal lattice.
png "PNG32:$ASSETS/bg_ogin.png" -size 402x640 xc:black -alpha set -channel A \
  -fx "min(0.6, 0.42 + 0.12*i/w + 0.05*max(0, 1 - j/120) + 0.05*max(0, (j - 540)/100) + 0.03*((i + j) % 46 < 1 || (i - j + 920) % 46 < 1))" \
  +channel

# ---- Logo: a crystal over the word mark ----------------------------------------
crystal "$WORK/logo_gem.png" 274 118 137 28 14 24 "#bfe9ff" "#f1fbff" "#4f9fd2" "#8fd0f0" 0
convert -size 80x80 radial-gradient:"rgba(170,230,255,0.5)-rgba(170,230,255,0)" "$WORK/logo_glow.png"
convert -size 274x118 xc:none -font "$SERIF_BOLD" -pointsize 38 -kerning 3 -fill white \
  -gravity north -annotate +0+52 "TESSARINE" "$WORK/logo_mask.png"
convert -size 274x118 gradient:"#fff2c8-#c8953f" "$WORK/logo_mask.png" -compose CopyOpacity -composite "$WORK/logo_gold.png"
convert "$WORK/logo_mask.png" -fill black -colorize 100 -channel A -blur 0x3 -evaluate multiply 0.9 +channel "$WORK/logo_shadow.png"
png "PNG32:$ASSETS/logo.png" -size 274x118 xc:none \
  "$WORK/logo_shadow.png" -geometry +0+2 -compose over -composite \
  "$WORK/logo_gold.png" -compose over -composite \
  "$WORK/logo_glow.png" -geometry +97-12 -compose screen -composite \
  "$WORK/logo_gem.png" -compose over -composite \
  -fill "rgba(214,184,120,0.8)" -draw "rectangle 40,108 118,109 rectangle 156,108 234,109" \
  -draw "polygon 137,103 142,108.5 137,114 132,108.5"

# ---- Dialog frame: the dialog shows the middle 80 % of this picture ----------
png "PNG32:$ASSETS/dialog_bg.png" -size 441x291 xc:none \
  -fill "rgba(14,16,26,0.9)" -stroke "rgba(214,184,120,0.9)" -strokewidth 2 \
  -draw "roundrectangle 47,32 393,259 6,6" \
  -fill none -stroke "rgba(214,184,120,0.35)" -strokewidth 1 \
  -draw "roundrectangle 52,37 388,254 4,4" -draw "line 62,65 378,65" \
  -stroke none -fill "rgba(214,184,120,0.9)" \
  -draw "polygon 47,26 53,32 47,38 41,32" -draw "polygon 393,26 399,32 393,38 387,32" \
  -draw "polygon 47,253 53,259 47,265 41,259" -draw "polygon 393,253 399,259 393,265 387,259" \
  -draw "polygon 220,61 224,65 220,69 216,65"

# ---- Sign-in tab images: light text on dark (normal), dark on light (active) --
# tab NAME HEIGHT ICON CAPTION; the icon is a list of draw primitives in the box
# x 20..40, y 8..29 in which FG and BG stand for the caption and ground colours.
tab() {
  local name=$1 h=$2 icon=$3 caption=$4 look ground fg edge shape
  for look in normal active; do
    if [ "$look" = normal ]; then
      ground="rgb(24,24,34)" fg="#e9e2d4" edge="rgba(214,184,120,0.45)"
    else
      ground="#f4efe4" fg="#2b2433" edge="rgba(214,184,120,1)"
    fi
    shape=${icon//FG/$fg}
    shape=${shape//BG/$ground}
    png "PNG32:$ASSETS/${name}_btn_switch_${look}.png" -size "147x$h" xc:none \
      -fill "$ground" -stroke "$edge" -strokewidth 1 -draw "roundrectangle 0.5,0.5 146.5,$((h - 1)).5 4,4" \
      -stroke none -draw "translate 0,$(((h - 37) / 2)) $shape" \
      -fill "$fg" -font "$SANS_BOLD" -pointsize 16 -gravity west -annotate +50+0 "$caption"
    if [ "$look" = normal ]; then
      convert "$ASSETS/${name}_btn_switch_${look}.png" -channel A -evaluate multiply 0.88 +channel \
        -strip -define png:exclude-chunks=date,time "PNG32:$ASSETS/${name}_btn_switch_${look}.png"
    fi
  done
}
tab mbl 37 "fill FG roundrectangle 24,8 36,29 2,2 fill BG rectangle 26,11 34,24 fill FG circle 30,26.5 30,25.5" "手机登录"
tab acc 37 "fill FG circle 30,13 30,8.5 ellipse 30,29 9,9 180,360" "账号登录"
tab qr 36 "fill FG rectangle 20,8 27,15 rectangle 33,8 40,15 rectangle 20,22 27,29 fill BG rectangle 22,10 25,13 rectangle 35,10 38,13 rectangle 22,24 25,27 fill FG rectangle 30,18 32,20 rectangle 34,22 36,24 rectangle 38,26 40,29 rectangle 33,26 35,29 rectangle 30,23 32,29 rectangle 37,18 40,20" "扫码登录"

# ---- Application icon -----------------------------------------------------------
crystal "$WORK/icon_gem.png" 512 512 256 256 120 200 "#c7ecff" "#f3fcff" "#3f8fc8" "#86c9ee"
convert -size 512x512 gradient:"#2b2a6b-#0f4b63" \
  \( -size 512x512 radial-gradient:"rgba(120,200,255,0.45)-rgba(120,200,255,0)" \) -compose screen -composite \
  "$WORK/icon_gem.png" -compose over -composite \
  -fill none -stroke "rgba(214,184,120,0.95)" -strokewidth 8 -draw "roundrectangle 28,28 483,483 86,86" \
  -alpha off "$WORK/icon_square.png"
convert -size 512x512 xc:black -fill white -draw "roundrectangle 16,16 495,495 96,96" -alpha off "$WORK/icon_mask.png"
png "PNG32:$ASSETS/app_icon.png" "$WORK/icon_square.png" "$WORK/icon_mask.png" -compose CopyOpacity -composite

# ---- icons/: the same picture at the packaging sizes ---------------------------
png "PNG32:$ICONS/icon.png" "$ASSETS/app_icon.png" -filter Lanczos -resize 256x256
png "PNG32:$ICONS/128x128@2x.png" "$ASSETS/app_icon.png" -filter Lanczos -resize 256x256
png "PNG32:$ICONS/128x128.png" "$ASSETS/app_icon.png" -filter Lanczos -resize 128x128
png "PNG32:$ICONS/32x32.png" "$ASSETS/app_icon.png" -filter Lanczos -resize 32x32
convert "$ICONS/icon.png" -depth 8 "rgba:$ICONS/icon.rgba"
convert "$ASSETS/app_icon.png" -strip -define icon:auto-resize=256,128,64,48,32,24,16 "$ICONS/icon.ico"

echo "artwork written to $ASSETS and $ICONS"
