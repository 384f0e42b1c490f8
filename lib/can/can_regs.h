/* The CAN controller's registers and bits, private to the driver. */
#ifndef QBX_LIB_CAN_REGS_H
#define QBX_LIB_CAN_REGS_H

#define CAN_REG_GCTRL 0x00     /* global control */
#define CAN_REG_CKDIV 0x04     /* clock divider */
#define CAN_REG_BTIME 0x08     /* bit timing */
#define CAN_REG_IE 0x0C        /* interrupt enable */
#define CAN_REG_IS 0x10        /* interrupt status, write 1 to clear */
#define CAN_REG_REQ 0x18       /* transmit request / receive release */
#define CAN_REG_TXSTAT0 0x1C   /* status of transmit buffer 0; +4 per buffer */
#define CAN_REG_RXSTAT 0x28    /* receive status */
#define CAN_REG_EWL 0x2C       /* error-warning limit */
#define CAN_REG_ACC_INDEX 0x34 /* acceptance-table index */
#define CAN_REG_ACC_ID 0x38    /* acceptance identifier */
#define CAN_REG_ACC_MASK 0x3C  /* acceptance mask */
#define CAN_REG_TXBUF0 0x40    /* transmit buffer 0; +0x10 per buffer */
#define CAN_REG_RXBUF 0x70     /* receive buffer */

#define CAN_GCTRL_RESET 0x00000001u     /* reset; reads 1 until done */
#define CAN_GCTRL_RUN 0x00000002u       /* running; cleared while timing changes */
#define CAN_GCTRL_MODE0 0x00004000u     /* set at start for mode bit 0 */
#define CAN_GCTRL_CLR_TABLE 0x00010000u /* clear the acceptance table; reads 1 until done */
#define CAN_GCTRL_BYPASS 0x00040000u    /* accept every frame */
#define CAN_GCTRL_MODE1 0x00100000u     /* set at start for mode bit 1 */
#define CAN_GCTRL_START 0x00020382u     /* bits 1, 7, 8, 9, 17 set at start */

#define CAN_CKDIV_FLAG 0x80000000u
#define CAN_BTIME_FLAG 0x8000u

#define CAN_INT_RX 0x001       /* message received */
#define CAN_INT_TX0 0x002      /* transmit buffer 0 (then 0x004, 0x008) */
#define CAN_INT_WARNING 0x010  /* error warning: state 1 */
#define CAN_INT_PASSIVE 0x020  /* error passive: state 2 */
#define CAN_INT_BUSOFF 0x040   /* bus off: state 3 */
#define CAN_INT_SRC7 0x080     /* acknowledged only */
#define CAN_INT_RX_ERROR 0x100 /* receive error */
#define CAN_INT_SRC9 0x200     /* acknowledged only */
#define CAN_INT_SRC10 0x400    /* acknowledged only */
#define CAN_INT_ALL 0x7FF

#define CAN_REQ_RX_RELEASE 0x100 /* frees the receive buffer */
#define CAN_REQ_TX_PENDING 0x15  /* request bits of the three buffers */

#define CAN_TXST_CODE_MASK 0x7 /* completion code */
#define CAN_TXST_SENT 5
#define CAN_TXST_ERROR 0x20

#define CAN_ACC_VALID 0x80000000u
#define CAN_ACC_EXT 0x40000000u
#define CAN_ACC_WRITE 0x100 /* index register: write the slot */

#define CAN_ERR_TXBUF0 0x40 /* error codes of transmit buffers 0, 1, 2 */

/* Locks the code of CAN_ISR and can_RoundRobin and the round-robin index. */
void can_lock_interrupt_path(void);

#endif
