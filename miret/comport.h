// Serial port driver: one 8250 UART of COM1..COM4 at the register level, its receive interrupt
// filling a 2048-byte ring, bytes sent by polling the transmitter.
#pragma once
#include <cstdint>

int16_t COM_Open(int16_t port, uint16_t baud, uint8_t line_control);
void COM_Close();
void COM_SetBaud(uint16_t baud);
void COM_PutChar(uint8_t ch);
int16_t COM_GetChar();
uint16_t COM_Count();
void COM_Flush();
void COM_Hangup();
int16_t COM_Carrier();
void wait_ms(int16_t ms);
