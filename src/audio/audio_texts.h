#pragma once
// The texts of the system-sound feature, as the user sees them.

#include <string_view>

namespace qm {

// Capture on the host.
inline constexpr std::string_view kAudioDeviceErrorPrefix = "Аудиоустройство: 0x";
inline constexpr std::string_view kAudioFormatUnsupported =
    "Формат системного звука не поддерживается";
inline constexpr std::string_view kAudioBufferSizeInvalid = "Некорректный размер аудиобуфера";
// The capture thread could not be started at all.
inline constexpr std::string_view kAudioCaptureNotStarted = "Не удалось запустить захват звука";

// Sound packets.
inline constexpr std::string_view kAudioRateInvalid = "Неверная частота звука";
inline constexpr std::string_view kAudioPacketInvalid = "Неверный пакет звука";

// Playback on the viewer.
inline constexpr std::string_view kAudioSpeakersOpenFailed = "Не удалось открыть динамики";
inline constexpr std::string_view kAudioBufferPrepareFailed = "Не удалось подготовить аудиобуфер";
inline constexpr std::string_view kAudioPlayFailed = "Не удалось воспроизвести звук";

// The session's sound states, sent by the host and shown by the viewer.
inline constexpr std::string_view kAudioStreaming = "Системный звук передаётся";
inline constexpr std::string_view kAudioStarting = "Запускаем системный звук…";
inline constexpr std::string_view kAudioNotAllowed = "На другом ПК передача звука выключена";
inline constexpr std::string_view kAudioOff = "Звук выключен";
inline constexpr std::string_view kAudioRequesting = "Запрашиваем звук…";

}  // namespace qm
