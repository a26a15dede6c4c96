"""What several suites serve and expect: address files in the site's encoding, banners as
JPEG bytes, the links a good file hands to the opener and the icons' help texts."""

import io

from PIL import Image

from .layout import BANNER_BOX


def ansi(text):
    """Text as the site writes it: Windows-1256, which has no Farsi yeh, so the Arabic one
    stands in."""
    return text.replace("\u06cc", "\u064a").encode("cp1256")


def ansi_address_file(line1, line2, line3, line4, line5, end=b"\r\n"):
    """An address file of link line1, the three messages (text, written with ansi) and the
    banner link line5."""
    return end.join([line1, ansi(line2), ansi(line3), ansi(line4), line5]) + end


def jpeg(image, **options):
    """A picture's JPEG bytes; options go to PIL's encoder (quality, progressive, ...)."""
    data = io.BytesIO()
    image.save(data, "JPEG", **options)
    return data.getvalue()


def plain_jpeg(colour, size=(BANNER_BOX.width, BANNER_BOX.height)):
    """A flat picture of one colour, the banner box's size unless told."""
    return jpeg(Image.new("RGB", size, colour))


# Five plain lines: an address, three messages and a banner link.
PLAIN_FILE = (b"http://kelmora.example/\r\nfirst message\r\nsecond message\r\nthird message\r\n"
              b"http://kelmora.example/ads/\r\n")

# A good file with Persian messages, and what its links and the icons hand to the opener:
# lines 1 and 5 without their line ends.
GOOD_FILE = ansi_address_file(b"http://kelmora.example/", "سلام! نشانی تازه کلمورا پیدا شد",
                              "این نشانی را در مرورگر خود نگه دارید",
                              "با سپاس از همراهی شما - مدیر سایت", b"http://kelmora.example/ads/")
SITE = b"http://kelmora.example/"
BANNER_LINK = b"http://kelmora.example/ads/"
MAIL = b"mailto:admin@kelmora.example"
ADMIN_CHAT = b"ymsgr:sendIM?kelmora_admin"


def _striped_banner():
    """A banner larger than its box, so that the clipping shows: bands over a gradient, in
    colours far from the colour key."""
    image = Image.new("RGB", (540, 90))
    pixels = image.load()
    for y in range(90):
        for x in range(540):
            band = (x // 30) % 2
            pixels[x, y] = (40 + x * 200 // 540, 90 + 100 * band, 60 + y * 2)
    return jpeg(image, quality=95)


BANNER = _striped_banner()

# Status-line help, and tool-tip hint, of each icon.
HELP = {
    "close": ("خروج از برنامه ", "خروج"),
    "search": ("جستوجو براي آدرس جديد", "جستوجو"),
    "chat": ("چت با مدير سايت از طريق ياهو", "چت با مدیر"),
    "about": ("درباره Vashelo", "درباره"),
    "refresh": ("بروزرساني مجدد آدرس وب سايت", "تازه سازی"),
    "go-to-site": ("رفتن به آدرس جديد وب سايت", "رفتن به سایت"),
    "e-mail": ("ارسال ايميل به مدير سايت", "ایمیل مدیر"),
}

# What the window says when no server could be reached (or none gave the file): the status
# line's text, and the indicators' tool tip and description.
UNREACHABLE = ("هیچ سروری در دسترس نبود",
               "اتصال به هیچ\u200cیک از سرورها ممکن نشد یا هیچ\u200cیک فایل آدرس را نفرستاد. "
               "اینترنت خود را بررسی کنید و دوباره جست\u200cوجو کنید.")
