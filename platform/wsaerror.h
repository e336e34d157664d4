// The Winsock error codes by name: the one list that the platform's socket layer maps errno to,
// and that the socket layer, the transports, the UDT library and the tests compare with. The
// numbers are Winsock's own, so texts, logs and callers keep the numbering the program reports.
#pragma once
#include <cstdint>

constexpr int32_t kWsaInterrupted = 10004;
constexpr int32_t kWsaBadFile = 10009;
constexpr int32_t kWsaAccess = 10013;
constexpr int32_t kWsaFault = 10014;
constexpr int32_t kWsaInvalid = 10022;
constexpr int32_t kWsaTooManyFiles = 10024;
constexpr int32_t kWsaWouldBlock = 10035;
constexpr int32_t kWsaInProgress = 10036;
constexpr int32_t kWsaAlready = 10037;
constexpr int32_t kWsaNotSocket = 10038;
constexpr int32_t kWsaDestinationRequired = 10039;
constexpr int32_t kWsaMessageSize = 10040;
constexpr int32_t kWsaProtocolType = 10041;
constexpr int32_t kWsaNoProtocolOption = 10042;
constexpr int32_t kWsaProtocolNotSupported = 10043;
constexpr int32_t kWsaSocketTypeNotSupported = 10044;
constexpr int32_t kWsaOperationNotSupported = 10045;
constexpr int32_t kWsaProtocolFamilyNotSupported = 10046;
constexpr int32_t kWsaAddressFamilyNotSupported = 10047;
constexpr int32_t kWsaAddressInUse = 10048;
constexpr int32_t kWsaAddressNotAvailable = 10049;
constexpr int32_t kWsaNetworkDown = 10050;
constexpr int32_t kWsaNetworkUnreachable = 10051;
constexpr int32_t kWsaNetworkReset = 10052;
constexpr int32_t kWsaConnectionAborted = 10053;
constexpr int32_t kWsaConnectionReset = 10054;
constexpr int32_t kWsaNoBuffers = 10055;
constexpr int32_t kWsaIsConnected = 10056;
constexpr int32_t kWsaNotConnected = 10057;
constexpr int32_t kWsaShutdown = 10058;
constexpr int32_t kWsaTooManyReferences = 10059;
constexpr int32_t kWsaTimedOut = 10060;
constexpr int32_t kWsaConnectionRefused = 10061;
constexpr int32_t kWsaLoop = 10062;
constexpr int32_t kWsaNameTooLong = 10063;
constexpr int32_t kWsaHostDown = 10064;
constexpr int32_t kWsaHostUnreachable = 10065;
constexpr int32_t kWsaNotEmpty = 10066;
constexpr int32_t kWsaProcessLimit = 10067;
constexpr int32_t kWsaUsers = 10068;
constexpr int32_t kWsaDiskQuota = 10069;
constexpr int32_t kWsaStale = 10070;
constexpr int32_t kWsaRemote = 10071;
constexpr int32_t kWsaSystemNotReady = 10091;
constexpr int32_t kWsaVersionNotSupported = 10092;
constexpr int32_t kWsaNotInitialised = 10093;
constexpr int32_t kWsaDisconnecting = 10101;
constexpr int32_t kWsaNoMore = 10102;
constexpr int32_t kWsaCancelled = 10103;
constexpr int32_t kWsaInvalidProcedureTable = 10104;
constexpr int32_t kWsaInvalidProvider = 10105;
constexpr int32_t kWsaProviderFailedInit = 10106;
constexpr int32_t kWsaSystemCallFailure = 10107;
constexpr int32_t kWsaServiceNotFound = 10108;
constexpr int32_t kWsaTypeNotFound = 10109;
constexpr int32_t kWsaNoMoreResults = 10110;
constexpr int32_t kWsaCancelledLookup = 10111;
constexpr int32_t kWsaRefused = 10112;
constexpr int32_t kWsaHostNotFound = 11001;
constexpr int32_t kWsaTryAgain = 11002;
constexpr int32_t kWsaNoRecovery = 11003;
constexpr int32_t kWsaNoData = 11004;
// Not Winsock's but the system's "wait timed out", which the socket layer reports for its own
// timeouts beside the Winsock codes.
constexpr int32_t kWsaTimeout = 1460;
