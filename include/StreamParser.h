/*
 * StreamParser.h - the C interface of the stream parser library.
 *
 * A host creates one handle per stream, feeds it bytes in pieces of any size
 * with StreamParser_InputData and, after every piece, takes each finished
 * frame with StreamParser_GetFrame until it answers SP_ERR_NO_FRAME.
 * Pointers inside a FrameRecord stay valid until the next input to the same
 * handle.  One handle must be driven by one thread at a time; different
 * handles are independent.
 *
 * On 32-bit Windows this is the header of StreamParser.dll.
 */
#ifndef KORZAN_STREAM_PARSER_H
#define KORZAN_STREAM_PARSER_H

#include <stdint.h>

#if defined(_WIN32)
#define SP_CALL __stdcall
#if defined(SP_BUILDING_DLL)
#define SP_API __declspec(dllexport)
#elif defined(SP_USING_DLL)
#define SP_API __declspec(dllimport)
#else
#define SP_API
#endif
#else
#define SP_CALL
#if defined(SP_BUILDING_DLL)
#define SP_API __attribute__((visibility("default")))
#else
#define SP_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the C interface, the analyzer and the parsers. */
enum {
    SP_OK = 0,
    SP_ERR_HANDLE = 1, /* the handle names no live analyzer */
    SP_ERR_ARGUMENT = 6, /* missing argument, position outside the data, value out of range */
    SP_ERR_NEED_MORE = 7, /* more data needed before a container header can be read */
    SP_ERR_NO_ROOM = 12, /* a buffer has no room (internal: grow and retry) */
    SP_ERR_NO_MEMORY = 13, /* no memory, no input attached, or a parser could not be set up */
    SP_ERR_NO_FRAME = 14, /* no frame is waiting */
    SP_ERR_UNKNOWN_FORMAT = 15 /* the stream format is not recognised (yet) */
};

/* Frame kinds (frameKind). */
enum { SP_FRAME_UNKNOWN = 0, SP_FRAME_VIDEO = 1, SP_FRAME_AUDIO = 2, SP_FRAME_DATA = 3 };

/* Frame subtypes (frameSubType). */
enum {
    SP_SUBTYPE_UNKNOWN = -1, /* an ES parser could not classify the picture */
    SP_SUBTYPE_I = 0,
    SP_SUBTYPE_P = 1,
    SP_SUBTYPE_B = 2,
    SP_SUBTYPE_TEXT = 4, /* data frame carrying text */
    SP_SUBTYPE_JPEG = 5, /* data frame carrying a JPEG picture */
    SP_SUBTYPE_BMP = 6, /* data frame carrying a BMP picture */
    SP_SUBTYPE_NO_KEY_INFO = 8, /* video that neither stores nor receives key-frame information */
    SP_SUBTYPE_I_18 = 18, /* own containers: treated like an I frame */
    SP_SUBTYPE_P_19 = 19, /* own containers: treated like a P frame */
    SP_SUBTYPE_I_20 = 20 /* own containers: treated like an I frame */
};

/* Frame status (status).  Only SP_STATUS_OK may be decoded. */
enum {
    SP_STATUS_OK = 0,
    SP_STATUS_UNREADABLE = 2, /* bytes up to the next start code were not a frame */
    SP_STATUS_HEADER_CHECKSUM = 3,
    SP_STATUS_PAYLOAD_CHECK = 4,
    SP_STATUS_STRAY_TRAILER = 5, /* a trailer met where a frame was expected */
    SP_STATUS_LOST_FRAME = 7, /* report sent ahead of the frame after a sequence gap */
    SP_STATUS_PICTURE_CHECK = 8,
    SP_STATUS_NO_SEQUENCE_HEADER = 9,
    SP_STATUS_LENGTH_OR_FIELD = 11 /* repeated trailer length wrong; raw video: lone field */
};

/* Stream-type codes (streamType). */
enum {
    SP_STREAM_RAW_MPEG4_ALIAS = 1,
    SP_STREAM_KZPT = 3,
    SP_STREAM_NEW_4 = 4,
    SP_STREAM_HB = 5,
    SP_STREAM_MPEG4_AUDIO = 6,
    SP_STREAM_PS = 7,
    SP_STREAM_KZAV = 8,
    SP_STREAM_ASF = 9,
    SP_STREAM_PS_CUTTER = 11,
    SP_STREAM_KZAV_TAG94 = 13,
    SP_STREAM_TS = 12,
    SP_STREAM_AVI = 14,
    SP_STREAM_MP4 = 15,
    SP_STREAM_WAV = 17,
    SP_STREAM_FLV = 18,
    SP_STREAM_MKV = 19,
    SP_STREAM_RTP = 20,
    SP_STREAM_RAW_MPEG4 = 21,
    SP_STREAM_RAW_H264 = 22,
    SP_STREAM_RAW_H265 = 23,
    SP_STREAM_RAW_MPEG2 = 25,
    SP_STREAM_RAW_SVAC = 26,
    SP_STREAM_VOB = 28,
    SP_STREAM_RM = 30,
    SP_STREAM_PS_KZES = 31,
    SP_STREAM_HENGYI = 129,
    SP_STREAM_HUANGHE = 130,
    SP_STREAM_LANGCHI = 131,
    SP_STREAM_TDWY = 132,
    SP_STREAM_DALI = 133,
    SP_STREAM_LVFF = 134,
    SP_STREAM_QEL = 135,
    SP_STREAM_MDVRX = 137,
    SP_STREAM_PU8000 = 138,
    SP_STREAM_DVR = 139,
    SP_STREAM_IFV = 140,
    SP_STREAM_ZWSJ = 142,
    SP_STREAM_SANLI = 143,
    SP_STREAM_HIK_PRIVATE = 144,
    SP_STREAM_HIK_PS = 145,
    SP_STREAM_STAR = 146,
    SP_STREAM_LIYUAN = 147,
    SP_STREAM_KAER = 148,
    SP_STREAM_SSAV = 149,
    SP_STREAM_ZLAV = 150,
    SP_STREAM_NEW_192 = 192,
    SP_STREAM_NEW_193 = 193,
    SP_STREAM_KZ_OLD = 194
};

/* Encode-type codes (encodeType), read together with frameKind. */
enum {
    SP_ENC_UNKNOWN = 0,
    /* video */
    SP_ENC_MPEG4 = 1,
    SP_ENC_H264_CONTAINER = 2, /* H.264 as the own and general containers name it */
    SP_ENC_MJPEG = 3,
    SP_ENC_H264 = 4,
    SP_ENC_JPEG2000 = 6,
    SP_ENC_MPEG2 = 9,
    SP_ENC_SVAC = 11,
    SP_ENC_H265 = 12,
    SP_ENC_MP42 = 38,
    SP_ENC_MP43 = 39,
    SP_ENC_WMV1 = 40,
    SP_ENC_WMV2 = 41,
    SP_ENC_FLV1 = 46,
    /* audio */
    SP_ENC_AUDIO_ADPCM = 13,
    SP_ENC_AUDIO_G711A = 14,
    SP_ENC_AUDIO_PCM = 16,
    SP_ENC_AUDIO_G711U = 22,
    SP_ENC_AUDIO_AAC = 26,
    SP_ENC_AUDIO_MPEG = 31,
    SP_ENC_AUDIO_MP3 = 33
};

/*
 * One frame as the parser found it.  A producer zeroes the whole record
 * before filling it, so every field a parser does not set reads 0.
 */
typedef struct FrameRecord {
    int32_t frameKind;
    int32_t frameSubType;
    int32_t encodeType;
    int32_t streamType;
    const uint8_t* payload;
    uint32_t payloadLength;
    const uint8_t* frameData;
    uint32_t frameLength; /* the host advances its position by this for every record */
    int32_t year;
    int32_t month;
    int32_t day;
    int32_t hour;
    int32_t minute;
    int32_t second;
    int32_t millisecond;
    uint32_t timeStamp;
    uint32_t frameSeq;
    int32_t frameRate;
    int32_t width;
    int32_t height;
    int32_t deinterlace;
    int32_t videoAttr;
    int32_t sampleRate;
    int32_t bitsPerSample;
    int32_t channels;
    int32_t status;

    /* Extension fields. */
    int32_t tag93Present;
    int32_t tag93Values[4];
    uint8_t tag94Bytes[2];
    uint16_t tag92Words[2];
    uint8_t tag96Bytes[2];
    int32_t encryptType;
    uint32_t encryptLength;
    uint8_t tag85Bytes[3];
    uint16_t tag8AWords[2];
    uint16_t tag99Count1;
    uint16_t tag99Count2;
    uint16_t tag99Word1;
    uint16_t tag99Word2;
    uint16_t tag99TableOffset;
    uint16_t tag99TableLength;
    uint8_t tag91Bytes[3];
    uint8_t tag9AByte;
    uint16_t tag9AWords[3];
    uint16_t encryptOffset;
    int32_t picStructure;
    uint8_t tag9BBytes[4];
    uint32_t tag9CId;
    uint16_t tag9CLength;
    uint8_t tag9CFlag1;
    uint8_t tag9CFlag2;
    const uint8_t* tag9CData;
    uint8_t tag8BByte;
    uint8_t tagB0Length;
    uint16_t tagB0Word;
    const uint8_t* tagB0Data;
    uint32_t audioBitRate;
    const uint8_t* codecData;
    uint32_t codecDataLength;
    uint8_t bFrameCount;
    uint8_t tagB1Length;
    const uint8_t* tagB1Data;
    uint32_t refFrameSeq;
    uint32_t tagB3Value;
    uint8_t tagB3Bytes[2];
    uint16_t programCount;
    uint16_t programNumber;
    uint8_t tagB4Bytes[2];
    uint16_t tagB4DataOffset;
    uint16_t tagB4DataLength;
} FrameRecord;

/* Always 0; the parameter block may be null and is not read. */
SP_API int32_t SP_CALL StreamParser_Init(void* params);

/* A handle 1 to 4095, or 0 when no analyzer could be created. */
SP_API int32_t SP_CALL StreamParser_Create(uint32_t bufferSize);

/* SP_ERR_HANDLE for an unknown handle; otherwise the analyzer's result. */
SP_API int32_t SP_CALL StreamParser_InputData(int32_t handle, const uint8_t* data, uint32_t length);

/* SP_OK with the oldest waiting record copied to *record, or SP_ERR_NO_FRAME. */
SP_API int32_t SP_CALL StreamParser_GetFrame(int32_t handle, FrameRecord* record);

/* SP_OK when the handle was live, SP_ERR_HANDLE otherwise. */
SP_API int32_t SP_CALL StreamParser_Destroy(int32_t handle);

/*
 * Host extensions beside the five functions above.
 */

/* A handle whose stream is taken to be of the given stream-type code, with
 * no detection; 0 when the code has no parser or no analyzer could be made. */
SP_API int32_t SP_CALL StreamParser_CreateWithType(uint32_t bufferSize, int32_t streamType);

/* Sets the decryption key of a handle (key type 1: AES, 16, 24 or 32 bytes).
 * The library keeps a copy; it never logs or shows it.  SP_ERR_HANDLE for an
 * unknown handle, SP_ERR_ARGUMENT for a missing key. */
SP_API int32_t SP_CALL StreamParser_SetDecryptKey(
    int32_t handle, int32_t keyType, const uint8_t* key, uint32_t keyLength);

/* The last non-zero result the handle's analyzer stored, 0 if none;
 * SP_ERR_HANDLE for an unknown handle is returned through *error as well. */
SP_API int32_t SP_CALL StreamParser_GetLastError(int32_t handle, int32_t* error);

/* End of stream: lets the parser deliver the frame still pending, for
 * parsers that can only see where a frame ends at the next frame.  Take the
 * frames with StreamParser_GetFrame afterwards. */
SP_API int32_t SP_CALL StreamParser_Flush(int32_t handle);

/* The stream-type code detected (or given) for the handle, 0 while unknown. */
SP_API int32_t SP_CALL StreamParser_GetStreamType(int32_t handle, int32_t* streamType);

/*
 * Named parameters of a handle's parser.  The handle must have a parser
 * (StreamParser_CreateWithType, or a stream already detected); otherwise
 * SP_ERR_UNKNOWN_FORMAT.  A name the parser does not know is ignored and
 * still answers SP_OK (GetParam then leaves *value as it was).
 * SP_ERR_HANDLE for an unknown handle, SP_ERR_ARGUMENT for a missing name or
 * value.
 *
 * RTP (stream type 20), set before the first packet; each InputData call
 * must then hand over exactly one RTP packet:
 *   "rtp_payload_type"        payload type of the video stream
 *   "rtp_encode_type"         video codec (encode type): 1 MPEG-4, 2 or 4
 *                             H.264, 3 JPEG, 9 MPEG-2, 12 H.265, 11 SVAC;
 *                             any other: data frames.
 *                             Setting it (again) starts a new video stream.
 *   "rtp_audio_payload_type"  payload type of the audio stream
 *   "rtp_audio_encode_type"   audio codec (14 G.711 A-law, 22 mu-law,
 *                             26 AAC in the AAC-hbr mode, 31 MPEG audio;
 *                             any other code: the payloads as they are).
 *                             Setting it (again) starts a new audio stream.
 *   "rtp_audio_sample"        audio sample rate in Hz (the RTP clock rate)
 *   "rtp_audio_channels"      audio channel count
 *   "rtp_channel_count"       carried in tag96Bytes[0] of audio frames
 *   "rtp_channel_id"          carried in tag96Bytes[1] of every frame
 *   "rtp_discard_flag"        non-zero: a frame that lost packets (a gap in
 *                             the sequence numbers) is dropped
 *   "rtp_deinter_lace"        video: copied to deinterlace
 *   "rtp_frame_rate"          video: copied to frameRate (JPEG)
 *   Set the stream keys ("rtp_channel_count" and after) after the encode
 *   type they belong to.  InputData answers SP_ERR_ARGUMENT for a packet
 *   that was refused (no stream for its payload type, a damaged header, a
 *   payload the codec's packetisation does not allow).
 *
 * Transport stream (stream type 12), read only:
 *   "ts_program_count"        programs with a PMT seen
 *   "ts_stream_count"         elementary streams (channels), in PID order:
 *   "ts_stream_pid_<n>", "ts_stream_program_<n>", "ts_stream_type_<n>" (the
 *   PMT's stream_type), "ts_stream_kind_<n>" (1 video, 2 audio),
 *   "ts_stream_encode_type_<n>", "ts_stream_index_<n>" (the index among
 *   the streams of its kind in its program, as tag96Bytes[1] of its
 *   records carries it) for stream n = 0, 1, ...
 */
SP_API int32_t SP_CALL StreamParser_SetParam(int32_t handle, const char* name, int64_t value);
SP_API int32_t SP_CALL StreamParser_GetParam(int32_t handle, const char* name, int64_t* value);

/* Where the library's log goes.  threshold: the highest level printed
 * (1 fatal ... 6 debug; 0 prints nothing).  output: receives each piece of
 * text; null restores the default (debugger channel and standard output). */
typedef void(SP_CALL* StreamParser_LogOutput)(const char* text, void* user);
SP_API int32_t SP_CALL StreamParser_SetLog(int32_t threshold, StreamParser_LogOutput output, void* user);

#ifdef __cplusplus
}
#endif

#endif /* KORZAN_STREAM_PARSER_H */
