// Every path the programs touch, fixed at build time (qmail's conf-qmail idea).
// A packager moves them with the QMAIL_HOME, RIPMIME, BSDTAR, TNEF, SEVENZIP, PDFDETACH and
// EXPAND cache variables; the test build points them into a sandbox below the build tree.
#pragma once

#ifndef QUELMAR_QMAIL_HOME
#error "QUELMAR_QMAIL_HOME must be defined by the build"
#endif
#ifndef QUELMAR_RIPMIME
#error "QUELMAR_RIPMIME must be defined by the build"
#endif
#if !defined(QUELMAR_BSDTAR) || !defined(QUELMAR_TNEF) || !defined(QUELMAR_SEVENZIP) || !defined(QUELMAR_PDFDETACH)
#error "QUELMAR_BSDTAR, QUELMAR_TNEF, QUELMAR_SEVENZIP and QUELMAR_PDFDETACH must be defined by the build"
#endif
#ifndef QUELMAR_EXPAND
#error "QUELMAR_EXPAND must be defined by the build"
#endif

inline constexpr const char qmail_home[] = QUELMAR_QMAIL_HOME;
inline constexpr const char work_root[] = QUELMAR_QMAIL_HOME "/quelmar";
inline constexpr const char control_dir[] = QUELMAR_QMAIL_HOME "/control";
inline constexpr const char qmail_queue_path[] = QUELMAR_QMAIL_HOME "/bin/qmail-queue";
inline constexpr const char ripmime_path[] = QUELMAR_RIPMIME;
inline constexpr const char bsdtar_path[] = QUELMAR_BSDTAR;
inline constexpr const char tnef_path[] = QUELMAR_TNEF;
inline constexpr const char sevenzip_path[] = QUELMAR_SEVENZIP;
inline constexpr const char pdfdetach_path[] = QUELMAR_PDFDETACH;
inline constexpr const char expand_path[] = QUELMAR_EXPAND;
