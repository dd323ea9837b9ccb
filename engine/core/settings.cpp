// Settings and result queries. Setters never test whether the engine is initialised and never
// touch the error state.
#include "engine/core/settings.h"

#include <cstring>

#include "engine/core/kt_api.h"
#include "platform/bytes.h"

namespace {

// Gives callers read and write access to the settings and progress values in g_engine, the state
// shared with the rest of the engine. Text setters normalise their argument into fixed-size fields
// through the copy helpers; those that return text hand back the caller's own pointer, or an empty
// string for null, so the stored form is seen only through the getter. On/off settings pass
// through store_flag, and byte-wide codes come back sign-extended. KT_INIT reads the disk type,
// password and temporary directory, so these must be set before it. The queries near the end only
// read what the engine has recorded.
constexpr char DefaultDiskSetName[] = "BACKUP  ";
constexpr char DefaultDiskMark[] = "TRELLWYN";
constexpr size_t BootMessageRoom = boot::MessageEnd - boot::Message; // 413 bytes
constexpr size_t FileRecordNameBytes = record::AreaBytes - record::FixedBytes;

// Changes only a to z, whatever the locale; bytes from 80h up pass through as they are.
char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Copies text (null counts as empty) upper-cased into a field of capacity bytes, cutting it
// so that the last byte is always zero.
void copy_upper(char* field, size_t capacity, const char* text) {
    // The loop stops one short of capacity, so a zero always fits: with capacity 4, "abcdef"
    // becomes "ABC" and a zero.
    size_t i = 0;
    if (text != nullptr)
        for (; i + 1 < capacity && text[i] != '\0'; ++i)
            field[i] = upper(text[i]);
    // Clearing the whole tail, not just one byte, leaves nothing of a longer earlier text in the
    // field.
    std::memset(field + i, 0, capacity - i);
}

// Up to length characters of text as an 8.3 name part: upper case, invalid characters and
// spaces inside the name turned into '_', the rest padded with pad.
size_t copy_name_part(char* field, size_t length, const char* text, char pad) {
    // The field needs length + 1 bytes, as the closing zero goes after the padded part. The result
    // is the name's length without padding, so 0 tells the caller that the text was null, empty or
    // blank.
    size_t used = 0;
    if (text != nullptr)
        for (; used < length && text[used] != '\0'; ++used)
            field[used] = kt_DosNameCharacter(upper(text[used]));
    // Trailing spaces must be cut before inner ones are replaced, or padding would turn into
    // underscores. With length 8, "my set " uses 7 characters, end drops to 6, and the field
    // becomes "MY_SET" with two pads.
    size_t end = used;
    while (end > 0 && field[end - 1] == ' ')
        --end; // trailing spaces are padding
    for (size_t i = 0; i < end; ++i)
        if (field[i] == ' ') field[i] = '_';
    for (size_t i = end; i < length; ++i)
        field[i] = pad;
    field[length] = '\0';
    return end;
}

bool store_flag(uint8_t& field, bool value) {
    // Returns the state as stored, so a setter's result agrees with what its getter gives next.
    field = value ? FlagSet : FlagClear;
    return field != FlagClear;
}

int16_t sign_extended(uint8_t byte) {
    // The cast through int8_t brings back small negative values: -1 is stored as FFh and reads as
    // -1 again. Bytes from 80h up therefore read as negative numbers.
    return static_cast<int8_t>(byte);
}

void copy_date(char* field, const char* date) {
    size_t i = 0;
    if (date != nullptr)
        for (; i < DateLength && date[i] != '\0'; ++i)
            field[i] = date[i];
    // A short or empty date is filled with spaces, so the field is DateLength characters long
    // whatever was passed. The characters themselves are not checked.
    for (; i < DateLength; ++i)
        field[i] = ' ';
    field[DateLength] = '\0';
}

bool valid_estimate(int16_t index) {
    // The unsigned cast lets one comparison reject both ends: -1 becomes 65535.
    return static_cast<uint16_t>(index) < EstimateCount;
}

} // namespace

// Expects upper case: a lower-case letter would come back as '_', which is why copy_name_part
// calls upper first. Spaces are let through so that the caller can tell padding from spaces inside
// the name.
char kt_DosNameCharacter(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ') return c;
    if (std::strchr("!#$%&'()-@^_`{}~", c) != nullptr) return c;
    return '_';
}

void kt_DiskSetName(char name[SetNameLength + 1]) {
    // The default goes only into the caller's buffer; set_name itself stays blank, and KTGETSETNA
    // still shows it so.
    if (copy_name_part(name, SetNameLength, g_engine.set_name, ' ') == 0)
        std::memcpy(name, DefaultDiskSetName, SetNameLength + 1);
}

const char* KTGETSETNA() {
    // Points into the live state, so a later KTSETSETNA changes the text the caller holds.
    return g_engine.set_name;
}
const char* KTSETSETNA(const char* name) {
    // A missing text argument stores nothing.
    if (name == nullptr) return "";
    copy_name_part(g_engine.set_name, SetNameLength, name, ' ');
    return name;
}

const char* KTGETLOGPA() {
    return g_engine.log_path;
}
const char* KTSETLOGPA(const char* path) {
    if (path == nullptr) return "";
    copy_upper(g_engine.log_path, LogPathBytes, path);
    return path;
}

const char* KTGETTEMPD() {
    return g_engine.temp_dir;
}
// The unique file name is appended directly to this text, so it must end in a separator. "c:\tmp"
// becomes "C:\TMP\", "c:" stays "C:", and an empty text becomes ".\". A temporary file already
// created is not moved; the next KT_INIT uses the new directory.
const char* KTSETTEMPD(const char* directory) {
    if (directory == nullptr) return "";
    char* field = g_engine.temp_dir;
    copy_upper(field, TempPathBytes, directory);
    // copy_upper has zeroed the rest, so the dot is already terminated. It also makes the length
    // at least 1, which the look at field[length - 1] relies on.
    if (field[0] == '\0') field[0] = '.';
    size_t length = std::strlen(field);
    if (field[length - 1] != ':' && field[length - 1] != '\\') {
        // Cut the text so that the backslash and its zero still fit the field.
        if (length + 2 > TempPathBytes) length = TempPathBytes - 2;
        field[length] = '\\';
        field[length + 1] = '\0';
    }
    return directory;
}

const char* KTGETBEGDA() {
    return g_engine.begin_date;
}
const char* KTSETBEGDA(const char* date) {
    if (date == nullptr) return "";
    copy_date(g_engine.begin_date, date);
    return date;
}
const char* KTGETENDDA() {
    return g_engine.end_date;
}
const char* KTSETENDDA(const char* date) {
    if (date == nullptr) return "";
    copy_date(g_engine.end_date, date);
    return date;
}

int16_t KTGETCMPST() {
    return sign_extended(g_engine.compression_style);
}
int16_t KTSETCMPST(int16_t style) {
    g_engine.compression_style = static_cast<uint8_t>(style);
    return style;
}
int16_t KTGETMINSV() {
    return sign_extended(g_engine.min_saving);
}
int16_t KTSETMINSV(int16_t percent) {
    g_engine.min_saving = static_cast<uint8_t>(percent);
    return percent;
}

int16_t KTGETCMPTY() {
    // While no method is forced this gives -1, the code for the automatic choice, whatever
    // forced_type still holds.
    return g_engine.compression_type_set != FlagClear ? g_engine.forced_type : -1;
}
int16_t KTSETCMPTY(int16_t method) {
    // Any other number, 2 included, means automatic rather than an error.
    if (method != 0 && method != 1 && method != 3) {
        g_engine.compression_type_set = FlagClear; // back to the automatic choice
        return -1;
    }
    g_engine.forced_type = static_cast<int8_t>(method);
    g_engine.compression_type_set = FlagSet;
    // KT_INIT measures the speed and sets fast_machine anew, so this holds only until the next
    // KT_INIT. Going back to automatic does not restore the flag.
    if (method == 3) g_engine.fast_machine = FlagClear;
    return method;
}

bool KTGETALWAY() {
    return g_engine.always_format != FlagClear;
}
bool KTSETALWAY(bool value) {
    return store_flag(g_engine.always_format, value);
}
bool KTGETFORMA() {
    return g_engine.format_enabled != FlagClear;
}
bool KTSETFORMA(bool value) {
    return store_flag(g_engine.format_enabled, value);
}
bool KTGETDETEC() {
    return g_engine.detect != FlagClear;
}
bool KTSETDETEC(bool value) {
    return store_flag(g_engine.detect, value);
}
int16_t KTGETCHGTI() {
    return g_engine.change_timeout;
}
int16_t KTSETCHGTI(int16_t seconds) {
    g_engine.change_timeout = seconds;
    return seconds;
}
bool KTGETVERIF() {
    return g_engine.verify != FlagClear;
}
bool KTSETVERIF(bool value) {
    return store_flag(g_engine.verify, value);
}
bool KTGETCRC() {
    return g_engine.crc != FlagClear;
}
bool KTSETCRC(bool value) {
    return store_flag(g_engine.crc, value);
}
bool KTGETLOGHI() {
    return g_engine.log_history != FlagClear;
}
bool KTSETLOGHI(bool value) {
    return store_flag(g_engine.log_history, value);
}
bool KTGETLOGER() {
    return g_engine.log_errors != FlagClear;
}
bool KTSETLOGER(bool value) {
    return store_flag(g_engine.log_errors, value);
}

int16_t KTGETOVERW() {
    return sign_extended(g_engine.overwrite);
}
int16_t KTSETOVERW(int16_t value) {
    // Cut to 8 bits, 256 would become 0, the one value that never looks at a disk's old data.
    const bool fits = value >= 0 && value <= 0xFF;
    // A value outside a byte, such as -1 or 256, is stored as 2. The caller still gets its own
    // argument back, so only the getter shows the change.
    g_engine.overwrite = fits ? static_cast<uint8_t>(value) : KtOverwriteRefuseAll;
    return value;
}

bool KTGETINCRE() {
    return g_engine.incremental != FlagClear;
}
bool KTSETINCRE(bool value) {
    return store_flag(g_engine.incremental, value);
}
bool KTGETRESET() {
    return g_engine.reset_archive != FlagClear;
}
bool KTSETRESET(bool value) {
    return store_flag(g_engine.reset_archive, value);
}
bool KTGETINCEM() {
    return g_engine.include_empty != FlagClear;
}
bool KTSETINCEM(bool value) {
    return store_flag(g_engine.include_empty, value);
}
bool KTGETUSETR() {
    return g_engine.use_true_name != FlagClear;
}
bool KTSETUSETR(bool value) {
    return store_flag(g_engine.use_true_name, value);
}

int16_t KTGETENCRY() {
    return sign_extended(g_engine.encrypt);
}
int16_t KTSETENCRY(int16_t value) {
    // Any nonzero value is stored as EncryptOn, and the result is that stored value, not the
    // argument.
    g_engine.encrypt = value != 0 ? EncryptOn : FlagClear;
    return g_engine.encrypt;
}

const char* KTGETPASSW() {
    return g_engine.password;
}
const char* KTSETPASSW(const char* password) {
    if (password == nullptr) return "";
    // strnlen cuts a longer password at PasswordLength and reads no further into the caller's
    // text. Case is kept, unlike in the name and path setters.
    const size_t length = password == nullptr ? 0 : strnlen(password, PasswordLength);
    // Clears the whole field first, so a shorter password keeps no tail of the previous one. An
    // empty text therefore removes the password.
    std::memset(g_engine.password, 0, sizeof g_engine.password);
    if (length > 0) std::memcpy(g_engine.password, password, length);
    return password;
}

int16_t KTGETDISKT(int16_t drive) {
    if (static_cast<uint16_t>(drive) >= DriveCount) return -1;
    return sign_extended(g_engine.disk_type[drive]);
}
int16_t KTSETDISKT(int16_t drive, int16_t type) {
    // The stored type indexes the media table in KT_INIT and KT_REINIT, so nothing outside it may
    // get in; the unknown code 5 is refused too. The selected media record changes only when one
    // of those two runs.
    if (static_cast<uint16_t>(drive) >= DriveCount ||
        static_cast<uint16_t>(type) >= KtDiskTypeCount)
        return -1;
    g_engine.disk_type[drive] = static_cast<uint8_t>(type);
    return type;
}

const char* KTGETMARK() {
    return g_engine.disk_mark;
}
const char* KTSETMARK(const char* mark) {
    if (mark == nullptr) return "";
    // The mark is also the name of every volume's directory file: it is made a valid name,
    // padded with spaces, and a blank mark keeps the default.
    char field[DiskMarkLength + 1];
    if (copy_name_part(field, DiskMarkLength, mark, ' ') == 0)
        std::memcpy(field, DefaultDiskMark, DiskMarkLength + 1);
    std::memcpy(g_engine.disk_mark, field, DiskMarkLength + 1);
    // Keeps the boot sector's name field in step with disk_mark. The zero is left out, as it would
    // fall on the byte after that field.
    std::memcpy(&g_engine.boot_sector[boot::OemName], field, DiskMarkLength);
    return mark;
}

const char* KTGETBOOTM() {
    return reinterpret_cast<const char*>(&g_engine.boot_sector[boot::Message]);
}
void KTSETBOOTM(const char* message) {
    if (message == nullptr) return;
    // Writes straight into the boot sector image. Bytes after the new zero keep their old content,
    // which a reader stopping at the zero does not see.
    uint8_t* room = &g_engine.boot_sector[boot::Message];
    size_t i = 0;
    if (message != nullptr)
        for (; i < BootMessageRoom && message[i] != '\0'; ++i)
            room[i] = static_cast<uint8_t>(message[i]);
    if (i < BootMessageRoom) room[i] = 0; // a full-length text ends at the zero of 1FDh
}

int32_t KT_GETESTV(int16_t index) {
    // An index out of range gives 0, which looks the same as an estimate of zero; KT_SETESTV
    // ignores such an index.
    return valid_estimate(index) ? g_engine.estimates[index] : 0;
}
void KT_SETESTV(int16_t index, int32_t value) {
    if (valid_estimate(index)) g_engine.estimates[index] = value;
}

const char* KTVERSION() {
    return EngineState::version_text;
}

int16_t KTERROR() {
    return g_engine.error;
}
int16_t KTDOSERROR() {
    return static_cast<int16_t>(g_engine.dos_error);
}
int16_t KTDRIVENUM() {
    return g_engine.drive;
}
int16_t KTVOLNUM() {
    return static_cast<int16_t>(g_engine.volume_number);
}
int16_t KTWANTVOLN() {
    return static_cast<int16_t>(g_engine.wanted_volume);
}
int16_t KTCYLNUM() {
    return static_cast<int16_t>(g_engine.cylinder);
}
int16_t KTHEADNUM() {
    return static_cast<int16_t>(g_engine.head);
}
bool KTFORMATTI() {
    return g_engine.format_volume != FlagClear;
}
const char* KTVOLLABEL() {
    return g_engine.set_label;
}
const char* KTTEMPNAME() {
    return g_engine.temp_name;
}
const char* KTFILENAME() {
    return reinterpret_cast<const char*>(&g_engine.file.record[record::FixedBytes]);
}
int32_t KTFILESIZE() {
    // The record keeps the size as little-endian bytes. A size of 2 GB or more comes out negative
    // with the same 32 bits.
    return static_cast<int32_t>(load_le32(&g_engine.file.record[record::Size]));
}
int16_t KTCMPTYPE() {
    return sign_extended(g_engine.file.record[record::Method]);
}
int32_t KTFILEREAD() {
    return static_cast<int32_t>(g_engine.file_bytes_read);
}
int32_t KTFILEWRIT() {
    return static_cast<int32_t>(g_engine.file_bytes_written);
}
int32_t KTTOTREAD() {
    return static_cast<int32_t>(g_engine.total_bytes_read);
}
int32_t KTTOTWRIT() {
    return static_cast<int32_t>(g_engine.total_bytes_written);
}
int32_t KTVOLBYTES() {
    return static_cast<int32_t>(g_engine.volume_bytes);
}

void KT_SETWANT(int16_t volume) {
    // Stored without a range check. KT_INIT sets the wanted volume back to 1, so a call made
    // before it has no lasting effect.
    g_engine.wanted_volume = static_cast<uint16_t>(volume);
}

void KT_SETFILE(const char* name) {
    if (name == nullptr) return;
    // Once the record has begun to go into the stream, its length and name are fixed.
    if (g_engine.stream.begin_state == BeginRecordPending && g_engine.stream.emit_state != EmitIdle)
        return;
    char* field = reinterpret_cast<char*>(&g_engine.file.record[record::FixedBytes]);
    copy_upper(field, FileRecordNameBytes - 1, name); // 131 bytes, as the record allows
    field[FileRecordNameBytes - 1] = '\0';
    // The length counts the fixed part, the name and its zero: "A.TXT" gives FixedBytes + 6. It is
    // taken from the stored, possibly cut, name so that the two agree.
    const auto length = static_cast<uint16_t>(record::FixedBytes + std::strlen(field) + 1);
    store_le16(&g_engine.file.record[0], length);
}
