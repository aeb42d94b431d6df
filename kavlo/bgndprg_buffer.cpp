// Block buffer: contiguous records gathered into blocks of up to 512 bytes, each handed to
// the flash driver as one program command. A flush starts the block's programming and
// returns; its result is fetched by the next flush (or at the end of the file).
#include "bgndprg.h"

#include <cstring>

static constexpr int16_t BUFFER_SIZE = 512;

BUFFER buffer;

int16_t fill_buffer(uint32_t adr, const uint8_t *data, int16_t len) {
    if (len + buffer.len > BUFFER_SIZE) return 1;
    if (buffer.len != 0 && adr != buffer.start_adr + static_cast<uint32_t>(buffer.len)) return 1;
    if (buffer.len == 0) buffer.start_adr = adr;
    if (len > 0) {
        memcpy(&buffer.data[buffer.len], data, static_cast<size_t>(len));
        buffer.len = static_cast<int16_t>(buffer.len + len);
    }
    if (buffer.len > buffer.maxlen) buffer.maxlen = buffer.len;
    return 0;
}

int16_t flush_buffer(int16_t verify) {
    if (FLASH_Response() != 0) return 2;
    if (FLASH_Prog(static_cast<int32_t>(buffer.start_adr), buffer.len, buffer.data) != 0) return 2;
    if (verify) {
        if (FLASH_Response() != 0) return 2;
        if (FLASH_Verify(static_cast<int32_t>(buffer.start_adr), buffer.len, buffer.data) != 0)
            return 2;
    }
    buffer.len = 0;
    return 0;
}
