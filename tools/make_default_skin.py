#!/usr/bin/python3
# Makes the images, bitmap fonts and icon of the default skin in skins/default/ (the XML there is
# written by hand). Everything is drawn at 1x on the skin's pixel grid: a calm dark theme with
# one blue accent. Formats are the ones the skin toolkit decodes: 32-bit BMPs with straight
# alpha for buttons and bars, GIFs for the window background and its masks, BMP-entry icons.
# Run once and commit the output:
#   /usr/bin/python3 tools/make_default_skin.py
import os
import sys

from PIL import Image, ImageDraw, ImageFont

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_image_corpus import icon as icon_file  # noqa: E402
from make_system_fonts import make as render_font  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'skins', 'default')
DEJAVU = '/usr/share/fonts/truetype/dejavu/'

# The window and its grid (see skins/default/dialog.xml, which uses the same numbers).
WIDTH, HEIGHT = 480, 344
TITLE_HEIGHT = 36
RADIUS = 8

# Theme.
WINDOW = (31, 35, 42)
TITLE = (24, 27, 32)
LINE = (51, 57, 68)
TEXT = (232, 236, 241)
TRACK = (46, 52, 62)
ACCENT = (61, 139, 253)

# Buttons: fill and text colour by state.
BUTTON_STATES = {
    'normal': ((50, 56, 67), TEXT),
    'hover': ((62, 69, 82), (255, 255, 255)),
    'pressed': ((40, 45, 54), (200, 206, 214)),
    'disabled': ((40, 44, 51), (92, 100, 112)),
}
PRIMARY_STATES = {
    'normal': (ACCENT, (255, 255, 255)),
    'hover': ((90, 156, 255), (255, 255, 255)),
    'pressed': ((47, 111, 208), (220, 232, 255)),
    'disabled': ((40, 44, 51), (92, 100, 112)),
}
BUTTONS = [('pause', 'Pause', False), ('resume', 'Resume', True), ('open', 'Open', True), ('retry', 'Retry', True),
           ('close', 'Close', False)]
BUTTON_SIZE = (96, 28)

FONTS = [('title', 'DejaVuSans-Bold.ttf', 12), ('heading', 'DejaVuSans-Bold.ttf', 14),
         ('body', 'DejaVuSans.ttf', 12), ('small', 'DejaVuSans.ttf', 10)]

SUPERSAMPLE = 4


def path(*parts):
    full = os.path.join(ROOT, *parts)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    return full


def rounded_alpha(size, radius):
    # Antialiased coverage of a rounded rectangle, drawn large and reduced.
    w, h = size
    big = Image.new('L', (w * SUPERSAMPLE, h * SUPERSAMPLE), 0)
    ImageDraw.Draw(big).rounded_rectangle((0, 0, w * SUPERSAMPLE - 1, h * SUPERSAMPLE - 1),
                                          radius=radius * SUPERSAMPLE, fill=255)
    return big.resize(size, Image.Resampling.LANCZOS)


def save_bmp(image, *name):
    # Pillow writes RGBA as a 32-bit BI_RGB BMP with a BITMAPINFOHEADER, alpha kept straight.
    image.save(path(*name), format='BMP')


def save_gray_gif(image, *name):
    image.convert('L').save(path(*name), format='GIF')


def centred_text(draw, size, text, font, fill, dy=0):
    left, top, right, bottom = draw.textbbox((0, 0), text, font=font, anchor='ls')
    ascent, descent = font.getmetrics()
    x = (size[0] - (right - left)) // 2 - left
    baseline = (size[1] + ascent - descent) // 2 + dy
    draw.text((x, baseline), text, font=font, fill=fill, anchor='ls')


def button(size, text, fill, ink, radius=5, pressed=False, font=None):
    alpha = rounded_alpha(size, radius)
    image = Image.new('RGBA', size, fill + (255,))
    if text:
        centred_text(ImageDraw.Draw(image), size, text, font, ink + (255,), 1 if pressed else 0)
    image.putalpha(alpha)
    return image


def glyph_button(size, fill, ink, shape, pressed):
    # The title bar's minimise and close buttons: a flat square with a line-drawn sign.
    if fill is None:
        image = Image.new('RGBA', size, (0, 0, 0, 1))  # nearly clear, still hit by the mouse
    else:
        image = Image.new('RGBA', size, fill + (255,))
    big = Image.new('L', (size[0] * SUPERSAMPLE, size[1] * SUPERSAMPLE), 0)
    d = ImageDraw.Draw(big)
    cx, cy = size[0] * SUPERSAMPLE // 2, size[1] * SUPERSAMPLE // 2 + (SUPERSAMPLE if pressed else 0)
    arm, width = 4 * SUPERSAMPLE, int(1.4 * SUPERSAMPLE)
    if shape == 'minimise':
        d.line((cx - arm, cy + arm // 2, cx + arm, cy + arm // 2), fill=255, width=width)
    else:
        d.line((cx - arm, cy - arm, cx + arm, cy + arm), fill=255, width=width)
        d.line((cx - arm, cy + arm, cx + arm, cy - arm), fill=255, width=width)
    sign = big.resize(size, Image.Resampling.LANCZOS)
    ink_layer = Image.new('RGBA', size, ink + (255,))
    ink_layer.putalpha(sign)
    image.alpha_composite(ink_layer)
    rounded = rounded_alpha(size, 4)
    r, g, b, a = image.split()
    a = Image.composite(a, Image.new('L', size, 0), rounded)
    return Image.merge('RGBA', (r, g, b, a))


def make_buttons():
    # The basic layout places glyphs on whole pixels evenly; complex layout opens gaps at 1x.
    font = ImageFont.truetype(DEJAVU + 'DejaVuSans-Bold.ttf', 12, layout_engine=ImageFont.Layout.BASIC)
    for name, text, primary in BUTTONS:
        states = PRIMARY_STATES if primary else BUTTON_STATES
        for state, (fill, ink) in states.items():
            save_bmp(button(BUTTON_SIZE, text, fill, ink, pressed=state == 'pressed', font=font),
                     'images', '%s-%s.bmp' % (name, state))
    title_states = {
        'minimise': {'normal': (None, (154, 163, 178)), 'hover': ((50, 56, 67), TEXT),
                     'pressed': ((40, 45, 54), TEXT)},
        'close': {'normal': (None, (154, 163, 178)), 'hover': ((201, 66, 62), (255, 255, 255)),
                  'pressed': ((160, 50, 48), (255, 255, 255))},
    }
    for shape, states in title_states.items():
        for state, (fill, ink) in states.items():
            save_bmp(glyph_button((28, 22), fill, ink, shape, state == 'pressed'),
                     'images', 'title-%s-%s.bmp' % (shape, state))


def make_progress():
    size = (448, 8)
    alpha = rounded_alpha(size, 4)
    for name, colour in (('empty', TRACK), ('full', ACCENT)):
        image = Image.new('RGBA', size, colour + (255,))
        image.putalpha(alpha)
        save_bmp(image, 'images', 'progress-%s.bmp' % name)
    # The flow image's gray is the fill level at which each column turns full: left to right.
    flow = Image.new('RGB', size)
    d = ImageDraw.Draw(flow)
    for x in range(size[0]):
        level = 1 + x * 254 // (size[0] - 1)
        d.line((x, 0, x, size[1] - 1), fill=(level, level, level))
    flow.save(path('images', 'progress-flow.bmp'), format='BMP')


def make_window():
    size = (WIDTH, HEIGHT)
    background = Image.new('RGB', size, WINDOW)
    d = ImageDraw.Draw(background)
    d.rectangle((0, 0, WIDTH - 1, TITLE_HEIGHT - 1), fill=TITLE)
    d.line((0, TITLE_HEIGHT, WIDTH - 1, TITLE_HEIGHT), fill=LINE)
    # A hairline at the window's edge so the shape reads on dark desktops too.
    outline = Image.new('L', (WIDTH * SUPERSAMPLE, HEIGHT * SUPERSAMPLE), 0)
    ImageDraw.Draw(outline).rounded_rectangle((0, 0, WIDTH * SUPERSAMPLE - 1, HEIGHT * SUPERSAMPLE - 1),
                                              radius=RADIUS * SUPERSAMPLE, outline=255, width=SUPERSAMPLE)
    background.paste(LINE, (0, 0), outline.resize(size, Image.Resampling.LANCZOS))
    background.convert('P', palette=Image.Palette.ADAPTIVE, colors=64).save(path('images', 'window.gif'))
    save_gray_gif(rounded_alpha(size, RADIUS), 'images', 'window-mask.gif')
    # The window drags by its title bar.
    move = Image.new('L', size, 0)
    ImageDraw.Draw(move).rectangle((0, 0, WIDTH - 1, TITLE_HEIGHT - 1), fill=255)
    save_gray_gif(move, 'images', 'window-move.gif')


def logo(side):
    big = side * SUPERSAMPLE
    image = Image.new('RGBA', (big, big), (0, 0, 0, 0))
    d = ImageDraw.Draw(image)
    d.rounded_rectangle((0, 0, big - 1, big - 1), radius=big // 5, fill=ACCENT + (255,))
    # A downward arrow over a base line.
    c, u = big // 2, big / 16.0
    d.polygon([(c - 2 * u, 3 * u), (c + 2 * u, 3 * u), (c + 2 * u, 7.5 * u), (c + 5 * u, 7.5 * u),
               (c, 12 * u), (c - 5 * u, 7.5 * u), (c - 2 * u, 7.5 * u)], fill=(255, 255, 255, 255))
    d.rectangle((c - 5 * u, 13 * u, c + 5 * u, 14 * u), fill=(255, 255, 255, 255))
    return image.resize((side, side), Image.Resampling.LANCZOS)


def make_logo():
    # 32-bit icon entries: BGRA rows bottom-up, then the AND mask (set where fully clear).
    entries = []
    for side in (16, 32, 48):
        image = logo(side)
        px = image.load()
        rows, mask = b'', b''
        for y in range(side - 1, -1, -1):
            rows += b''.join(bytes([px[x, y][2], px[x, y][1], px[x, y][0], px[x, y][3]]) for x in range(side))
            bits = bytearray((side + 31) // 32 * 4)
            for x in range(side):
                if px[x, y][3] == 0:
                    bits[x // 8] |= 0x80 >> (x % 8)
            mask += bytes(bits)
        entries.append((side, side, 32, b'', rows + mask))
    with open(path('logo.ico'), 'wb') as out:
        out.write(icon_file(entries))
    save_bmp(logo(16), 'images', 'logo-16.bmp')
    # The failure panel's sign: a red disc with an exclamation mark.
    side = 24
    big = side * SUPERSAMPLE
    sign = Image.new('RGBA', (big, big), (0, 0, 0, 0))
    d = ImageDraw.Draw(sign)
    d.ellipse((0, 0, big - 1, big - 1), fill=(229, 83, 75, 255))
    u = big / 24.0
    d.rounded_rectangle((10.5 * u, 5 * u, 13.5 * u, 14 * u), radius=1.5 * u, fill=(255, 255, 255, 255))
    d.ellipse((10.5 * u, 16 * u, 13.5 * u, 19 * u), fill=(255, 255, 255, 255))
    save_bmp(sign.resize((side, side), Image.Resampling.LANCZOS), 'images', 'failure.bmp')


def make_fonts():
    for name, face, size in FONTS:
        info, sheet = render_font(size, DEJAVU + face)
        with open(path('fonts', name + '.info'), 'w') as out:
            out.write(info)
        with open(path('fonts', name), 'wb') as out:
            out.write(sheet)


def main():
    make_fonts()
    make_buttons()
    make_progress()
    make_window()
    make_logo()


if __name__ == '__main__':
    main()
