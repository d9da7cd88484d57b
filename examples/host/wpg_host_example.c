// SPDX-License-Identifier: MIT
// A host of the WPG filter module, in C: describes a WPG file and decodes it
// to a PPM, or saves a PPM as an 8-bit WPG file.
//
//   wpg_host_example FILE.wpg OUT.ppm
//   wpg_host_example --save IN.ppm OUT.wpg
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <wpg_filter/filter_records.h>
#include <wpg_filter/kernel_services.h>
#include <wpg_filter/wpg_default_palettes.h>

// HostStopped and HostChanged: our own results, above 1.
enum { PathUnits = 4096, MaxSide = 65535, HostStopped = 2, HostChanged = 3 };

// The kernel takes UTF-16 paths; this example takes ASCII ones.
static int toUtf16(const char* text, KernelChar16* out) {
    size_t i = 0;
    for (; text[i] != 0 && (unsigned char)text[i] < 0x80 && i + 1 < PathUnits; ++i) out[i] = (KernelChar16)text[i];
    out[i] = 0;
    return text[i] == 0;
}

typedef struct Decoder {
    FILE* out;
    int32_t width, height, depth;
    uint8_t rgb[256][3];  // the colour of each pixel value; black unless named
    uint8_t line[3 * MaxSide];
} Decoder;

// The load has installed the file's colour map in the bitmap before row 0.
static void takeColours(Decoder* d, const BitmapDescriptor* bitmap) {
    int32_t count = bitmap->colorCount, i;
    const WpgRgb* defaults = count == 0 ? WpgDefaultPalette(d->depth, &count) : NULL;
    for (i = 0; i < count && i < 256; ++i) {
        const uint8_t* bgr = bitmap->hostPalette + i * PaletteEntryBytes;
        if (defaults != NULL) memcpy(d->rgb[i], &defaults[i], 3);
        else d->rgb[i][0] = bgr[2], d->rgb[i][1] = bgr[1], d->rgb[i][2] = bgr[0];
    }
}

static int32_t writeRow(HostValue context, BitmapDescriptor* bitmap, uint8_t* row, int32_t flags,
                        int32_t rowIndex, int32_t rowCount, HostValue userValue) {
    Decoder* d = (Decoder*)context;
    int32_t x;
    (void)rowCount, (void)userValue;
    // fltLoad opens the file again and delivers the rows it holds by then: a
    // file replaced since fltInfo may hold more than the PPM was begun for.
    if (rowIndex >= d->height) return HostChanged;
    if (flags & RowFlagFirstRow) takeColours(d, bitmap);
    for (x = 0; x < d->width; ++x) {  // 1 and 4 bits: the left pixel in the high bits
        const int value = d->depth == 8   ? row[x]
                          : d->depth == 4 ? (row[x / 2] >> (x % 2 ? 0 : 4)) & 0x0F
                                          : (row[x / 8] >> (7 - x % 8)) & 1;
        memcpy(d->line + 3 * x, d->rgb[value], 3);
    }
    return fwrite(d->line, 3, (size_t)d->width, d->out) == (size_t)d->width ? ResultOk : HostStopped;
}

static int decode(const char* in, const char* out) {
    static KernelChar16 path[PathUnits];
    static Decoder d;
    FileInfoRecord info = {0};
    if (!toUtf16(in, path)) return fprintf(stderr, "%s: not an ASCII path\n", in), 1;
    FilterInfoRequest describe = {.file = KernelOpenFile(path, KernelOpenReadOnly, 0), .info = &info};
    if (describe.file == NoKernelFile) return perror(in), 1;
    int32_t result = fltInfo(&describe);  // the host opens the file for fltInfo, and closes it
    KernelCloseFile(describe.file);
    if (result != ResultOk) return fprintf(stderr, "%s: not a WPG version 1 file\n", in), 1;
    printf("%s: %d x %d pixels, depth %d, %d x %d dpi\n", in, (int)info.width, (int)info.height, (int)info.depth,
           (int)info.xResolution, (int)info.yResolution);

    BitmapDescriptor bitmap = {.width = info.width, .height = info.height, .depth = info.depth};
    FilterLoadRequest load = {.path = path, .bitmap = &bitmap, .rowCallback = writeRow,
                              .callbackContext = (HostValue)&d, .readBufferSize = 64 * 1024};
    d.width = info.width, d.height = info.height, d.depth = info.depth;
    if ((d.out = fopen(out, "wb")) == NULL) return perror(out), 1;
    fprintf(d.out, "P6\n%d %d\n255\n", (int)info.width, (int)info.height);
    result = fltLoad(&load);
    if (fclose(d.out) != 0 && result == ResultOk) result = HostStopped;
    if (result == HostChanged) return fprintf(stderr, "%s: the file changed while it was read\n", in), remove(out), 1;
    if (result != ResultOk) return fprintf(stderr, "%s: load failed with %d\n", in, (int)result), remove(out), 1;
    return 0;
}

typedef struct Image {
    int32_t width, height, colours;
    uint8_t* indices;  // one byte a pixel
    uint8_t rows[2 * MaxSide];  // the save's two row slots
    BitmapDescriptor work;
    PaletteBlock palette;
} Image;

static int32_t prepare(BitmapDescriptor* source, BitmapDescriptor** work, int32_t depth, SaveCookie* cookie,
                       uint8_t** rowBuffer, int32_t rowSlots, HostValue arg1, HostValue arg2, PaletteBlock** palette) {
    Image* image = (Image*)*cookie;
    (void)source, (void)rowSlots, (void)arg1, (void)arg2;
    image->work = (BitmapDescriptor){.width = image->width, .height = image->height, .depth = depth,
                                     .rowBytes = image->width, .colorCount = image->colours,
                                     .xResolution = 75, .yResolution = 75};  // rowBytes: 8 bits, a byte a pixel
    *work = &image->work, *rowBuffer = image->rows, *palette = &image->palette;
    return ResultOk;
}

static int32_t fetchRow(BitmapDescriptor* source, BitmapDescriptor* work, uint8_t* slot, int32_t rowIndex,
                        int32_t rowCount, SaveCookie cookie, HostValue arg1, HostValue arg2, PaletteBlock* palette) {
    const Image* image = (const Image*)cookie;
    (void)source, (void)work, (void)rowCount, (void)arg1, (void)arg2, (void)palette;
    memcpy(slot, image->indices + (size_t)rowIndex * (size_t)image->width, (size_t)image->width);
    return ResultOk;
}

// Called once on every way out after prepare; the Image holds it all, so there is nothing to free.
static int32_t release(BitmapDescriptor* source, BitmapDescriptor** work, SaveCookie* cookie, uint8_t** rowBuffer,
                       PaletteBlock** palette) {
    return (void)source, (void)work, (void)cookie, (void)rowBuffer, (void)palette, ResultOk;
}

// A binary PPM (P6, maxval 255) of at most 256 colours, each pixel replaced by
// the index of its colour in the palette built on the way.
static int readPpm(const char* in, Image* image) {
    FILE* file = fopen(in, "rb");
    int width = -1, height = -1, maxval = 0;
    long x = 0, pixels;
    uint8_t rgb[3];
    if (file == NULL) return perror(in), 0;
    if (fscanf(file, "P6 %d %d %d", &width, &height, &maxval) != 3 || fgetc(file) == EOF || maxval != 255 ||
        width > MaxSide || height > MaxSide) width = -1;
    pixels = width < 0 || height < 0 ? -1 : (long)width * height;
    image->width = width, image->height = height;
    image->indices = pixels < 0 ? NULL : malloc((size_t)pixels + 1);
    for (; image->indices != NULL && x < pixels && fread(rgb, 1, 3, file) == 3; ++x) {
        int32_t c = 0;
        uint8_t* entry = image->palette.entries[0];
        while (c < image->colours && !(entry[0] == rgb[2] && entry[1] == rgb[1] && entry[2] == rgb[0])) {
            entry = image->palette.entries[++c];
        }
        if (c == 256) break;
        if (c == image->colours) entry[0] = rgb[2], entry[1] = rgb[1], entry[2] = rgb[0], ++image->colours;
        image->indices[x] = (uint8_t)c;
    }
    fclose(file);
    if (image->indices == NULL || x < pixels) fprintf(stderr, "%s: not a P6 PPM of 256 colours at most\n", in);
    return image->indices != NULL && x == pixels;
}

static int save(const char* in, const char* out) {
    static KernelChar16 path[PathUnits];
    static Image image;
    if (!toUtf16(out, path)) return fprintf(stderr, "%s: not an ASCII path\n", out), 1;
    if (!readPpm(in, &image)) return free(image.indices), 1;
    BitmapDescriptor source = {.width = image.width, .height = image.height, .depth = 8, .rowOrder = RowOrderTopFirst};
    FilterSaveRequest request = {.path = path, .bitmap = &source, .depth = 8, .cookie = (HostValue)&image,
                                 .prepare = prepare, .fetchRow = fetchRow, .release = release};
    int32_t result = fltSave(&request);
    free(image.indices);
    if (result != ResultOk) return fprintf(stderr, "%s: save failed with %d\n", out, (int)result), 1;
    return 0;
}

int main(int argc, char** argv) {
    VELT_Load();  // registers the module with the kernel
    if (argc == 3) return decode(argv[1], argv[2]);
    if (argc == 4 && strcmp(argv[1], "--save") == 0) return save(argv[2], argv[3]);
    fprintf(stderr, "usage: %s FILE.wpg OUT.ppm\n       %s --save IN.ppm OUT.wpg\n", argv[0], argv[0]);
    return 2;
}
